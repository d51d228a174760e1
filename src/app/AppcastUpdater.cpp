#include "app/AppcastUpdater.hpp"

#include "app/VersionComparison.hpp"
#include "platform/Base64.hpp"
#include "platform/Constants.hpp"
#include "platform/Crypto.hpp"
#include "platform/Error.hpp"
#include "platform/FolderManifest.hpp"
#include "platform/InstallLayout.hpp"
#include "platform/SignedManifest.hpp"
#include "platform/SigningKeys.hpp"
#include "platform/UpdateArchive.hpp"

namespace velmora {
namespace {

constexpr double kDailySeconds = 24 * 60 * 60;
constexpr double kFeedTimeoutSeconds = 60;
// A download has this long per MiB, and at least 5 minutes.
constexpr double kDownloadSecondsPerMiB = 10;
// The largest update accepted, whatever the feed says.
constexpr std::uint64_t kMaxUpdateBytes = 512ull * 1024 * 1024;

Error updateError(const std::string& message) { return Error("VelmoraUpdater", 1, message); }

constexpr const char* kUnverified = "The update could not be verified and was not installed.";
// The longest version text the menu shows.
constexpr std::size_t kMaxDisplayVersion = 24;

bool isDottedVersion(const std::string& text) { return compareDottedVersions(text, "0").has_value(); }

bool usable(const AppcastItem& item) {
    if (AppcastUpdater::releaseVersion(item).empty()) return false;
    bool web = item.enclosureURL.starts_with("https://") || item.enclosureURL.starts_with("http://");
    return web && (item.os.empty() || item.os == "linux") && item.length > 0 && item.length <= kMaxUpdateBytes &&
           !item.edSignature.empty();
}

}  // namespace

AppcastUpdater::Settings AppcastUpdater::installedSettings(const Environment& environment,
                                                           const std::string& currentVersion) {
    Settings settings;
    settings.feedURL = constants::kUpdateFeedURL;
    settings.publicKey = base64Decode(kUpdateSigningPublicKey).value_or("");
    settings.currentVersion = currentVersion;
    std::string home = environment.homeDirectory();
    settings.stablePath = perUserStablePath(home);
    settings.versionsDirectory = perUserVersionsDirectory(home);
    std::string running = environment.executablePath();
    settings.perUser = !running.empty() && installedExecutablePath(running, home) == settings.stablePath;
    if (running.starts_with(settings.versionsDirectory + "/")) {
        settings.runningVersionFolder = running.substr(0, running.find('/', settings.versionsDirectory.size() + 1));
    }
    settings.downloadPageURL = constants::kDownloadPageURL;
    return settings;
}

std::shared_ptr<AppcastUpdater> AppcastUpdater::create(Platform& platform, Settings settings, Callbacks callbacks) {
    return std::shared_ptr<AppcastUpdater>(new AppcastUpdater(platform, std::move(settings), std::move(callbacks)));
}

AppcastUpdater::AppcastUpdater(Platform& platform, Settings settings, Callbacks callbacks)
    : platform_(platform),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      queue_(platform.dispatch.makeSerialQueue("app.velmora.bar.updater")) {}

AppcastUpdater::~AppcastUpdater() {
    if (dailyCheck_) dailyCheck_->cancel();
}

void AppcastUpdater::onMain(std::function<void(AppcastUpdater&)> task) {
    platform_.dispatch.main().async([weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

void AppcastUpdater::start(bool automaticallyChecks, bool automaticallyDownloads) {
    // Updates are never fetched unasked: `automaticallyDownloads` has no effect.
    (void)automaticallyDownloads;
    automaticallyChecks_ = automaticallyChecks;
    scheduleDailyCheck();
}

void AppcastUpdater::scheduleDailyCheck() {
    if (dailyCheck_) dailyCheck_->cancel();
    if (!automaticallyChecks_) return;
    dailyCheck_ = platform_.dispatch.main().asyncAfter(kDailySeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->check();
            self->scheduleDailyCheck();
        }
    });
}

void AppcastUpdater::checkInBackground() { check(); }

void AppcastUpdater::checkForUpdates() { check(); }

void AppcastUpdater::check() {
    // A download in flight or done stays what the member chose.
    if (busy_ || downloaded_) return;
    busy_ = true;
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<AppcastItem> update;
        std::optional<std::string> failure;
        try {
            update = self->fetchUpdate();
        } catch (const Error& error) {
            failure = error.message;
        }
        self->onMain([update, failure](AppcastUpdater& updater) {
            updater.busy_ = false;
            if (failure) {
                if (updater.callbacks_.didFail) updater.callbacks_.didFail(*failure);
                return;
            }
            updater.found_ = update;
            if (update) {
                updater.callbacks_.didFindValidUpdate(displayVersion(*update));
            } else {
                updater.callbacks_.didNotFindUpdate();
            }
        });
    });
}

std::optional<AppcastItem> AppcastUpdater::fetchUpdate() {
    HttpRequest request;
    request.url = settings_.feedURL;
    request.timeoutSeconds = kFeedTimeoutSeconds;
    request.maxResponseBytes = kMaxAppcastBytes;
    HttpResponse response = platform_.http.send(request);
    if (response.status != 200) throw updateError("Could not check for updates. Try again later.");
    return bestUpdate(parseAppcast(response.body), settings_.currentVersion);
}

std::optional<AppcastItem> AppcastUpdater::bestUpdate(const std::vector<AppcastItem>& items,
                                                      const std::string& currentVersion) {
    std::optional<AppcastItem> best;
    for (const auto& item : items) {
        if (!usable(item)) continue;
        auto newer = compareDottedVersions(releaseVersion(item), currentVersion);
        if (!newer || *newer <= 0) continue;
        if (best && compareDottedVersions(releaseVersion(item), releaseVersion(*best)).value_or(0) <= 0) continue;
        best = item;
    }
    return best;
}

std::string AppcastUpdater::releaseVersion(const AppcastItem& item) {
    bool dotted = item.version.find('.') != std::string::npos && isDottedVersion(item.version);
    if (dotted) return item.version;
    if (isDottedVersion(item.shortVersionString)) return item.shortVersionString;
    // No display version to go by: a lone number is the version itself.
    if (item.shortVersionString.empty() && isDottedVersion(item.version)) return item.version;
    return std::string();
}

std::string AppcastUpdater::displayVersion(const AppcastItem& item) {
    std::string text;
    for (char c : item.shortVersionString) {
        if (c >= 0x20 && c < 0x7f) text += c;
    }
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && text.size() <= kMaxDisplayVersion) return text;
    return releaseVersion(item).substr(0, kMaxDisplayVersion);
}

std::string AppcastUpdater::versionFolder(const AppcastItem& item) const {
    return settings_.versionsDirectory + "/" + releaseVersion(item);
}

std::string AppcastUpdater::versionArchive(const AppcastItem& item) const { return versionFolder(item) + ".update"; }

AppcastUpdater::VerifiedUpdate AppcastUpdater::verifiedUpdate(const AppcastItem& item,
                                                               const std::string& contents) const {
    auto signature = base64Decode(item.edSignature);
    if (contents.size() != item.length || !signature || !verifyEd25519(settings_.publicKey, contents, *signature)) {
        throw updateError(kUnverified);
    }
    VerifiedUpdate update;
    std::optional<SignedManifest> manifest;
    for (auto& file : readUpdateArchive(contents)) {
        if (file.path == kUpdateManifestPath) {
            manifest = verifiedManifest(file.contents, kUpdateManifestFormat, settings_.publicKey);
            if (!manifest) throw updateError(kUnverified);
        } else {
            update.files.push_back(std::move(file));
        }
    }
    // The feed names the version but does not sign it: an older signed
    // release listed under a newer version must not install.
    if (!manifest || manifest->subject != releaseVersion(item) ||
        compareDottedVersions(manifest->subject, settings_.currentVersion).value_or(0) <= 0) {
        throw updateError(kUnverified);
    }
    if (update.files.size() != manifest->files.size()) throw updateError(kUnverified);
    for (const auto& file : update.files) {
        const ManifestFile* listed = manifest->find(file.path);
        if (!listed || sha256Hex(file.contents) != listed->sha256) throw updateError(kUnverified);
    }
    update.manifest = std::move(*manifest);
    return update;
}

void AppcastUpdater::downloadUpdate() {
    if (!found_ || busy_ || downloaded_) return;
    if (!settings_.perUser) {
        platform_.applications.openURL(settings_.downloadPageURL);
        return;
    }
    busy_ = true;
    queue_->async([weak = weak_from_this(), item = *found_] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<std::string> failure;
        try {
            self->fetchAndStore(item);
        } catch (const Error& error) {
            failure = error.message;
        }
        self->onMain([item, failure](AppcastUpdater& updater) {
            updater.busy_ = false;
            if (failure) {
                updater.callbacks_.userDidCancelDownload();
                if (updater.callbacks_.didFail) updater.callbacks_.didFail(*failure);
                return;
            }
            updater.downloaded_ = item;
            updater.callbacks_.didDownloadUpdate(displayVersion(item));
        });
    });
}

void AppcastUpdater::fetchAndStore(const AppcastItem& item) {
    HttpRequest request;
    request.url = item.enclosureURL;
    request.timeoutSeconds = std::max(300.0, kDownloadSecondsPerMiB * static_cast<double>(item.length) / (1024 * 1024));
    request.maxResponseBytes = item.length;
    HttpResponse response = platform_.http.send(request);
    if (response.status != 200) throw updateError("Could not download the update. Try again later.");
    VerifiedUpdate update = verifiedUpdate(item, response.body);
    // Unpacked under a name no version has and moved into place in one step:
    // a version's folder only ever holds a whole, verified version.
    std::string folder = versionFolder(item);
    std::string staging = settings_.versionsDirectory + "/." + releaseVersion(item) + ".unpacking";
    FileSystem& fs = platform_.files;
    fs.removeRecursively(staging);
    try {
        fs.createDirectories(staging, 0755);
        for (const auto& file : update.files) {
            // Written with the mode the manifest signs; the archive's own is not trusted.
            mode_t mode = static_cast<mode_t>(update.manifest.find(file.path)->mode);
            fs.writeFileAtomically(staging + "/" + file.path, file.contents, mode, 0755);
            fs.setPermissions(staging + "/" + file.path, mode);
        }
        fs.writeFileAtomically(versionArchive(item), response.body, 0644, 0755);
        fs.removeRecursively(folder);
        fs.moveFile(staging, folder);
    } catch (const Error&) {
        fs.removeRecursively(staging);
        throw updateError("Could not store the update. Check the free space in your home folder.");
    }
}

bool AppcastUpdater::storedVersionIntact(const AppcastItem& item) const {
    auto archive = platform_.files.readFile(versionArchive(item));
    if (!archive) return false;
    try {
        // Every file the folder holds is loaded by someone (the desktop
        // module loads every module in its extension folder): a file the
        // manifest does not name refuses the version.
        return folderMatchesManifest(versionFolder(item), "", verifiedUpdate(item, *archive).manifest, {});
    } catch (const Error&) {
        return false;
    }
}

void AppcastUpdater::removeOtherVersions(const AppcastItem& kept) {
    std::vector<std::string> keep{versionFolder(kept), versionArchive(kept)};
    if (!settings_.runningVersionFolder.empty()) {
        keep.push_back(settings_.runningVersionFolder);
        keep.push_back(settings_.runningVersionFolder + ".update");
    }
    removeEntriesExcept(settings_.versionsDirectory, keep);
}

void AppcastUpdater::installAndRelaunch() {
    if (!downloaded_ || busy_) return;
    std::string path = versionFolder(*downloaded_) + "/velmora-zovovud";
    if (!storedVersionIntact(*downloaded_)) {
        downloaded_.reset();
        callbacks_.userDidCancelDownload();
        if (callbacks_.didFail) callbacks_.didFail("The update could not be verified and was not installed.");
        return;
    }
    try {
        platform_.files.createDirectories(settings_.stablePath.substr(0, settings_.stablePath.find_last_of('/')), 0755);
        swapSymbolicLink(settings_.stablePath, path);
    } catch (const Error& error) {
        if (callbacks_.didFail) callbacks_.didFail(error.message);
        return;
    }
    // The new version and the one now running stay; older ones go.
    removeOtherVersions(*downloaded_);
    callbacks_.relaunch(settings_.stablePath);
}

}  // namespace velmora
