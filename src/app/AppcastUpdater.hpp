#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AppServices.hpp"
#include "platform/Appcast.hpp"
#include "platform/Platform.hpp"
#include "platform/SignedManifest.hpp"
#include "platform/UpdateArchive.hpp"

namespace velmora {

// The updater: an appcast feed whose enclosures carry Ed25519 signatures over
// the file, verified against the program's public key. The file is a tar
// archive of the version's folder with a signed manifest at its top
// ("velmora-update.manifest", SignedManifest.hpp) naming the version and
// every file with its SHA-256 and mode: the feed's version is taken only
// when the manifest names it, and only above the running version.
//
// Checks run in the background (at start, then daily, and when the member
// asks); nothing is downloaded until the member chooses "Update to …". A
// per-user installation then fetches the file (no longer than the enclosure
// says), verifies it, and only then stores it beside the other versions and
// reports it downloaded; "Restart to update to …" verifies it once more,
// points the stable path at it and restarts through that path. A system
// package's offer opens the download page instead. An unverified file is
// never stored under its final name and never run.
//
// Public methods run on the main thread; the callbacks arrive there.
class AppcastUpdater final : public Updater, public std::enable_shared_from_this<AppcastUpdater> {
public:
    struct Settings {
        std::string feedURL;
        // 32 raw bytes.
        std::string publicKey;
        std::string currentVersion;
        // Per-user installation: the stable path and the versions folder.
        // Without it the program is a system package.
        bool perUser = false;
        std::string stablePath;
        std::string versionsDirectory;
        // The version folder of the program now running, kept when older versions are removed.
        std::string runningVersionFolder;
        std::string downloadPageURL;
    };
    struct Callbacks {
        std::function<void(const std::string&)> didFindValidUpdate;
        std::function<void()> didNotFindUpdate;
        std::function<void(const std::string&)> didDownloadUpdate;
        std::function<void()> userDidCancelDownload;
        // A check, download or install failed; the reason for the member.
        std::function<void(const std::string&)> didFail;
        // Quit cleanly, then run the program at the path in place of this process.
        std::function<void(const std::string&)> relaunch;
    };

    // The program's own settings: its feed and key, and a per-user
    // installation when the running program is the one behind the stable path.
    static Settings installedSettings(const Environment& environment, const std::string& currentVersion);

    static std::shared_ptr<AppcastUpdater> create(Platform& platform, Settings settings, Callbacks callbacks);
    // Pending checks and downloads are dropped; results still to come are ignored.
    ~AppcastUpdater() override;

    void start(bool automaticallyChecks, bool automaticallyDownloads) override;
    void checkInBackground() override;
    void checkForUpdates() override;
    void downloadUpdate() override;
    void installAndRelaunch() override;

    // The newest usable item newer than `currentVersion`: a release version,
    // an enclosure for this system (no "sparkle:os", or "linux") over http or
    // https, a length, and a signature.
    static std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem>& items, const std::string& currentVersion);
    // The dotted version a release is ordered by, stored under and signed
    // with. "sparkle:version" is Sparkle's build number; our releases give it
    // the dotted release version, and a feed may instead give a plain build
    // number ("412") beside a dotted "sparkle:shortVersionString". So: a
    // dotted "sparkle:version" ("1.2.0") is the version; otherwise a dotted
    // short version string is; a lone number counts only when there is no
    // short version string. Empty when the item has none of these.
    static std::string releaseVersion(const AppcastItem& item);
    // What the menu shows: the short version string when it is a short line
    // of printable text (at most 24 characters), else the release version.
    static std::string displayVersion(const AppcastItem& item);
    // A version's folder (the executable "velmora-zovovud" and the modules
    // beside it) and the signed archive it was unpacked from, kept beside it
    // so that a restart can check the folder again.
    std::string versionFolder(const AppcastItem& item) const;
    std::string versionArchive(const AppcastItem& item) const;

private:
    AppcastUpdater(Platform& platform, Settings settings, Callbacks callbacks);
    void check();
    void scheduleDailyCheck();
    // Throws Error; runs on the updater's queue.
    std::optional<AppcastItem> fetchUpdate();
    void fetchAndStore(const AppcastItem& item);
    struct VerifiedUpdate {
        std::vector<UpdateArchiveFile> files;  // the manifest itself left out
        SignedManifest manifest;
    };
    // The archive's files when its signature, its manifest's signature and
    // version, and every file's digest hold; throws Error otherwise.
    VerifiedUpdate verifiedUpdate(const AppcastItem& item, const std::string& contents) const;
    // The stored version, checked file by file against the manifest of its
    // verified archive; a file the manifest does not name fails it.
    bool storedVersionIntact(const AppcastItem& item) const;
    void removeOtherVersions(const AppcastItem& kept);
    void onMain(std::function<void(AppcastUpdater&)> task);

    Platform& platform_;
    Settings settings_;
    Callbacks callbacks_;
    std::shared_ptr<Queue> queue_;
    // Main thread only.
    bool automaticallyChecks_ = false;
    bool busy_ = false;
    std::optional<AppcastItem> found_;
    std::optional<AppcastItem> downloaded_;
    std::shared_ptr<WorkItem> dailyCheck_;
};

}  // namespace velmora
