#include "app/AppcastUpdater.hpp"

#include "app/VersionComparison.hpp"
#include "platform/Base64.hpp"
#include "platform/Constants.hpp"
#include "platform/Crypto.hpp"
#include "platform/Error.hpp"
#include "platform/InstallLayout.hpp"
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

// The version a release is ordered by and stored under.
std::string orderingVersion(const AppcastItem& item) {
    return item.version.empty() ? item.shortVersionString : item.version;
}

bool usable(const AppcastItem& item) {
    bool web = item.enclosureURL.starts_with("https://") || item.enclosureURL.starts_with("http://");
    return web && (item.os.empty() || item.os == "linux") && item.length > 0 && item.length <= kMaxUpdateBytes &&
           !item.edSignature.empty();
}

}  // namespace

AppcastUpdater::Settings AppcastUpdater::installedSettings(const Environment& environment,
                                                           const std::string& currentVersion) {
    Settings settings;
    settings.feedURL = constants::kUpdateFeedURL;
    settings.publicKey = base64Decode(constants::kUpdateSigningPublicKey).value_or("");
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
        auto newer = compareDottedVersions(orderingVersion(item), currentVersion);
        if (!newer || *newer <= 0) continue;
        if (best && compareDottedVersions(orderingVersion(item), orderingVersion(*best)).value_or(0) <= 0) continue;
        best = item;
    }
    return best;
}

std::string AppcastUpdater::displayVersion(const AppcastItem& item) {
    return item.shortVersionString.empty() ? item.version : item.shortVersionString;
}

std::string AppcastUpdater::versionFolder(const AppcastItem& item) const {
    return settings_.versionsDirectory + "/" + orderingVersion(item);
}

std::string AppcastUpdater::versionArchive(const AppcastItem& item) const { return versionFolder(item) + ".update"; }

bool AppcastUpdater::verified(const AppcastItem& item, const std::string& contents) const {
    auto signature = base64Decode(item.edSignature);
    return contents.size() == item.length && signature && verifyEd25519(settings_.publicKey, contents, *signature);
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
    if (!verified(item, response.body)) {
        throw updateError("The update could not be verified and was not installed.");
    }
    std::vector<UpdateArchiveFile> files = readUpdateArchive(response.body);
    // Unpacked under a name no version has and moved into place in one step:
    // a version's folder only ever holds a whole, verified version.
    std::string folder = versionFolder(item);
    std::string staging = settings_.versionsDirectory + "/." + orderingVersion(item) + ".unpacking";
    FileSystem& fs = platform_.files;
    fs.removeRecursively(staging);
    try {
        fs.createDirectories(staging, 0755);
        for (const auto& file : files) {
            fs.writeFileAtomically(staging + "/" + file.path, file.contents, file.executable ? 0755 : 0644, 0755);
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
    if (!archive || !verified(item, *archive)) return false;
    try {
        for (const auto& file : readUpdateArchive(*archive)) {
            std::string path = versionFolder(item) + "/" + file.path;
            if (platform_.files.readFile(path) != file.contents) return false;
            if (file.executable && !platform_.files.isExecutable(path)) return false;
        }
    } catch (const Error&) {
        return false;
    }
    return true;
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
