#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "app/AppcastUpdater.hpp"
#include "app/VersionComparison.hpp"
#include "platform/Base64.hpp"
#include "platform/Error.hpp"
#include "platform/InstallLayout.hpp"
#include "platform/linux/Ed25519CodeSignature.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TarArchive.hpp"
#include "support/TempHome.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;

TEST(VersionComparison, ComparesDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},  {"1.2", "1.2.0", 0},     {"1.10", "1.9", 1},   {"1.9.9", "2", -1},
        {"0.0.1", "0", 1},      {"10.0", "9.99.99", 1},  {"1.2.3", "1.2.4", -1},
        {"1.2a", "1.2", std::nullopt}, {"", "1", std::nullopt}, {"1..2", "1", std::nullopt},
        {"-1", "1", std::nullopt},     {"1.2.3.4.5.6.7.8.9", "1", std::nullopt}, {"1234567890", "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compareDottedVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

constexpr const char* kSparkle = "http://www.andymatuschak.org/xml-namespaces/sparkle";

std::string feed(const std::string& items) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:sparkle=\"") + kSparkle +
           "\"><channel><title>Velmora Zovovud</title>" + items + "</channel></rss>";
}

TEST(Appcast, ReadsItemsFromElementsAndEnclosureAttributes) {
    auto items = parseAppcast(feed(
        "<item><title>Version 1.2</title><sparkle:version>1.2.0</sparkle:version>"
        "<sparkle:shortVersionString>1.2</sparkle:shortVersionString>"
        "<enclosure url=\"https://example.com/a\" length=\"42\" type=\"application/octet-stream\" "
        "sparkle:edSignature=\"c2ln\" sparkle:os=\"linux\"/></item>"
        "<item><title><![CDATA[Old]]></title><enclosure url=\"https://example.com/b\" length=\"x\" "
        "sparkle:version=\"1.1.0\" sparkle:shortVersionString=\"1.1\"/></item>"
        "<item><title>No enclosure</title></item>"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Version 1.2");
    EXPECT_EQ(items[0].version, "1.2.0");
    EXPECT_EQ(items[0].shortVersionString, "1.2");
    EXPECT_EQ(items[0].enclosureURL, "https://example.com/a");
    EXPECT_EQ(items[0].length, 42u);
    EXPECT_EQ(items[0].edSignature, "c2ln");
    EXPECT_EQ(items[0].os, "linux");
    EXPECT_EQ(items[1].title, "Old");
    EXPECT_EQ(items[1].version, "1.1.0");
    EXPECT_EQ(items[1].shortVersionString, "1.1");
    EXPECT_EQ(items[1].length, 0u);
}

TEST(Appcast, RefusesWhatIsNotAFeed) {
    const std::string bad[] = {
        "",
        "not xml",
        "<rss><channel>",
        "<feed><channel/></feed>",
        "<rss version=\"2.0\"/>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<rss><channel><item><title>&b;</title></item></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"http://127.0.0.1:1/x.dtd\"><rss><channel/></rss>",
        feed("") + std::string(kMaxAppcastBytes, ' '),
    };
    for (const auto& xml : bad) EXPECT_THROW(parseAppcast(xml), Error) << xml.substr(0, 80);
}

TEST(Appcast, PicksTheNewestUsableUpdate) {
    auto item = [](std::string version, std::string os = "", std::string url = "https://e/x", std::uint64_t length = 5) {
        AppcastItem result;
        result.version = std::move(version);
        result.enclosureURL = std::move(url);
        result.length = length;
        result.edSignature = "c2ln";
        result.os = std::move(os);
        return result;
    };
    std::vector<AppcastItem> items = {item("1.3.0", "macos"), item("1.2.0"), item("1.2.5", "", "file:///etc/passwd"),
                                      item("1.1.0", "linux"), item("1.2.9", "", "https://e/x", 0), item("1.x")};
    auto best = AppcastUpdater::bestUpdate(items, "1.0.0");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->version, "1.2.0");
    EXPECT_FALSE(AppcastUpdater::bestUpdate(items, "1.2.0"));
}

TEST(InstalledExecutablePath, IsTheStablePathForAPerUserInstallation) {
    testing::TempDirectory home;
    std::string versioned = perUserVersionsDirectory(home.path()) + "/1.0.0/velmora-zovovud";
    testing::writeFile(versioned, "#!/bin/sh\n", true);
    EXPECT_EQ(installedExecutablePath(versioned, home.path()), perUserStablePath(home.path()));
    EXPECT_EQ(installedExecutablePath(versioned + " (deleted)", home.path()), perUserStablePath(home.path()));
    EXPECT_EQ(installedExecutablePath("/usr/bin/velmora-zovovud (deleted)", home.path()), "/usr/bin/velmora-zovovud");
    // A copy reached through the stable link from elsewhere.
    std::string elsewhere = home.path() + "/opt/velmora-zovovud";
    testing::writeFile(elsewhere, "#!/bin/sh\n", true);
    std::filesystem::create_directories(home.path() + "/.local/bin");
    swapSymbolicLink(perUserStablePath(home.path()), elsewhere);
    EXPECT_EQ(installedExecutablePath(elsewhere, home.path()), perUserStablePath(home.path()));
    EXPECT_EQ(installedExecutablePath(home.path() + "/other", home.path()), home.path() + "/other");
}

// What the delegate hears from the updater.
struct Heard {
    std::vector<std::string> events;
    mutable std::mutex mutex;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    bool has(const std::string& event) const {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A loopback feed serving one signed release, the updater of a per-user
// installation at version 1.0.0 in a temporary HOME, and what it reports.
struct UpdaterHarness {
    explicit UpdaterHarness(bool perUser = true, const std::string& currentVersion = "1.0.0") {
        keys = generateEd25519KeyPair();
        published = update("#!/bin/sh\necho updated\n");
        served = published;
        server = std::make_unique<LoopbackHttpServer>([this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            if (request.path == "/appcast.xml") return CannedResponse{feedStatus, feedBody, {}, feedDelay};
            if (request.path == "/velmora-zovovud-1.2.0") return CannedResponse{200, served, {}};
            return CannedResponse{404, "", {}};
        });
        setFeed(release("1.2.0", published, signEd25519(keys.privateKey, published)));
        AppcastUpdater::Settings settings;
        settings.feedURL = server->baseURL() + "/appcast.xml";
        settings.publicKey = keys.publicKey;
        settings.currentVersion = currentVersion;
        settings.perUser = perUser;
        settings.stablePath = perUserStablePath(t.homePath());
        settings.versionsDirectory = perUserVersionsDirectory(t.homePath());
        settings.runningVersionFolder = settings.versionsDirectory + "/1.0.0";
        settings.downloadPageURL = "https://velmora.ai/download";
        AppcastUpdater::Callbacks callbacks;
        callbacks.didFindValidUpdate = [this](const std::string& v) { heard.add("found " + v); };
        callbacks.didNotFindUpdate = [this] { heard.add("none"); };
        callbacks.didDownloadUpdate = [this](const std::string& v) { heard.add("downloaded " + v); };
        callbacks.userDidCancelDownload = [this] { heard.add("cancelled"); };
        callbacks.didFail = [this](const std::string& message) { heard.add("failed: " + message); };
        callbacks.relaunch = [this](const std::string& path) { heard.add("relaunch " + path); };
        t.onMain([&] { updater = AppcastUpdater::create(t.platform, settings, callbacks); });
    }
    ~UpdaterHarness() {
        t.onMain([&] { updater.reset(); });
    }

    std::string release(const std::string& version, const std::string& contents, const std::string& signature) {
        return "<item><title>" + version + "</title><sparkle:version>" + version +
               "</sparkle:version><sparkle:shortVersionString>" + version +
               "</sparkle:shortVersionString><enclosure url=\"" + server->baseURL() + "/velmora-zovovud-" + version +
               "\" length=\"" + std::to_string(contents.size()) + "\" sparkle:edSignature=\"" + base64Encode(signature) +
               "\"/></item>";
    }
    void setFeed(const std::string& items, int status = 200) {
        std::lock_guard lock(mutex);
        feedBody = feed(items);
        feedStatus = status;
    }
    void setFeedBody(const std::string& body) {
        std::lock_guard lock(mutex);
        feedBody = body;
    }
    void serve(const std::string& body) {
        std::lock_guard lock(mutex);
        served = body;
    }
    bool waitFor(const std::string& event) {
        return testing::waitUntil([&] { return heard.has(event); }, 60);
    }
    void foundUpdate() {
        t.onMain([&] { updater->checkInBackground(); });
        ASSERT_TRUE(waitFor("found 1.2.0")) << ::testing::PrintToString(heard.all());
    }
    std::string versioned() const { return perUserVersionsDirectory(t.homePath()) + "/1.2.0/velmora-zovovud"; }
    std::string versionedModule() const {
        return perUserVersionsDirectory(t.homePath()) + "/1.2.0/libvelmora-zovovud-desktop.so";
    }
    // A release as it is packed: the executable and the desktop module
    // beside it, with the manifest naming `version` signed by `privateKey`
    // (the harness's key when empty).
    std::string update(const std::string& script, const std::string& version = "1.2.0",
                       std::string privateKey = "") const {
        if (privateKey.empty()) privateKey = keys.privateKey;
        return testing::signedUpdateArchive(
            {{"velmora-zovovud", true, script}, {"libvelmora-zovovud-desktop.so", false, "module"}}, version, privateKey);
    }
    // Lists `archive` in the feed as 1.2.0, its enclosure signed with the harness's key.
    void offer(const std::string& archive) {
        serve(archive);
        setFeed(release("1.2.0", archive, signEd25519(keys.privateKey, archive)));
    }
    bool refusedAndNothingReplaced() {
        bool refused = waitFor("failed: The update could not be verified and was not installed.");
        return refused && !heard.has("downloaded 1.2.0") && !std::filesystem::exists(versioned()) &&
               std::filesystem::symlink_status(perUserStablePath(t.homePath())).type() ==
                   std::filesystem::file_type::not_found;
    }

    testing::TestPlatform t;
    Ed25519KeyPair keys;
    std::string published;
    std::mutex mutex;
    std::string served;
    std::string feedBody;
    int feedStatus = 200;
    double feedDelay = 0;
    std::unique_ptr<LoopbackHttpServer> server;
    Heard heard;
    std::shared_ptr<AppcastUpdater> updater;
};

// At quit the updater goes once the main loop has ended, while a check may
// still run on its queue (a request finishing, a signature check, an
// unpacking): quitting waits for it before the platform it uses goes.
TEST(AppcastUpdater, QuitWaitsForACheckUnderWay) {
    UpdaterHarness h;
    h.feedDelay = 1;
    h.t.onMain([&] { h.updater->checkInBackground(); });
    ASSERT_TRUE(testing::waitUntil([&] { return !h.server->requests().empty(); }));
    std::weak_ptr<AppcastUpdater> weak = h.updater;
    h.t.onMain([&] { h.updater.reset(); });
    ASSERT_FALSE(weak.expired()) << "the check holds the updater while it runs";

    EXPECT_TRUE(h.t.dispatch.quit(std::chrono::seconds(5)));
    EXPECT_TRUE(weak.expired()) << "quit returned while the check still ran";
}

TEST(AppcastUpdater, DownloadsVerifiesAndOffersASignedUpdateThenSwitchesTheStablePath) {
    UpdaterHarness h;
    h.foundUpdate();
    EXPECT_FALSE(std::filesystem::exists(h.versioned())) << "nothing is downloaded unasked";
    h.t.onMain([&] { h.updater->downloadUpdate(); });
    ASSERT_TRUE(h.waitFor("downloaded 1.2.0")) << ::testing::PrintToString(h.heard.all());
    struct stat info{};
    ASSERT_EQ(::stat(h.versioned().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(h.versionedModule().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The version now running stays for going back; older ones go with the restart.
    std::string versions = perUserVersionsDirectory(h.t.homePath());
    testing::writeFile(versions + "/1.0.0/velmora-zovovud", "#!/bin/sh\n", true);
    testing::writeFile(versions + "/0.9.0/velmora-zovovud", "#!/bin/sh\n", true);

    h.t.onMain([&] { h.updater->installAndRelaunch(); });
    std::string stable = perUserStablePath(h.t.homePath());
    ASSERT_TRUE(h.waitFor("relaunch " + stable)) << ::testing::PrintToString(h.heard.all());
    EXPECT_EQ(std::filesystem::read_symlink(stable), h.versioned());
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(versions)) kept.push_back(entry.path().filename());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"1.0.0", "1.2.0", "1.2.0.update"}));
    // The stable path now runs the new version.
    FILE* pipe = ::popen(stable.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_STREQ(line, "updated\n");
}

TEST(AppcastUpdater, RefusesAFileThatDoesNotMatchItsSignatureOrLength) {
    struct Case {
        const char* name;
        std::function<std::string(const UpdaterHarness&)> served;
    };
    const Case cases[] = {
        {"tampered", [](const UpdaterHarness& h) { return h.update("#!/bin/sh\necho hackedd\n"); }},
        {"longer", [](const UpdaterHarness& h) { return h.published + std::string(512, '\0'); }},
        {"shorter", [](const UpdaterHarness& h) { return h.published.substr(0, h.published.size() - 512); }},
    };
    for (const auto& c : cases) {
        UpdaterHarness h;
        h.serve(c.served(h));
        h.foundUpdate();
        h.t.onMain([&] { h.updater->downloadUpdate(); });
        ASSERT_TRUE(h.waitFor("cancelled")) << c.name << ::testing::PrintToString(h.heard.all());
        EXPECT_FALSE(h.heard.has("downloaded 1.2.0")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(h.versioned())) << c.name;
        // Nothing was stored to be run, and a restart has nothing to switch to.
        h.t.onMain([&] { h.updater->installAndRelaunch(); });
        h.t.onMain([] {});
        EXPECT_EQ(std::filesystem::symlink_status(perUserStablePath(h.t.homePath())).type(),
                  std::filesystem::file_type::not_found)
            << c.name;
        for (const auto& event : h.heard.all()) EXPECT_FALSE(event.starts_with("relaunch")) << c.name;
    }
}

TEST(AppcastUpdater, ARestartRefusesAStoredVersionChangedSinceItsDownload) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const UpdaterHarness&)> change;
    };
    const Case cases[] = {
        {"executable changed", [](const UpdaterHarness& h) { testing::writeFile(h.versioned(), "#!/bin/sh\necho changed\n", true); }},
        {"module changed", [](const UpdaterHarness& h) { testing::writeFile(h.versionedModule(), "changed"); }},
        {"module made executable", [](const UpdaterHarness& h) { fs::permissions(h.versionedModule(), fs::perms(0755)); }},
        {"module removed", [](const UpdaterHarness& h) { fs::remove(h.versionedModule()); }},
        // The web process loads every module in its extension folder.
        {"file added", [](const UpdaterHarness& h) {
             testing::writeFile(fs::path(h.versioned()).parent_path() / "web-extensions/libextra.so", "module");
         }},
        {"link added", [](const UpdaterHarness& h) {
             fs::create_symlink(h.versionedModule(), fs::path(h.versioned()).parent_path() / "libextra.so");
         }},
    };
    for (const auto& c : cases) {
        UpdaterHarness h;
        h.foundUpdate();
        h.t.onMain([&] { h.updater->downloadUpdate(); });
        ASSERT_TRUE(h.waitFor("downloaded 1.2.0")) << ::testing::PrintToString(h.heard.all());
        c.change(h);
        h.t.onMain([&] { h.updater->installAndRelaunch(); });
        ASSERT_TRUE(h.waitFor("failed: The update could not be verified and was not installed.")) << c.name;
        EXPECT_FALSE(fs::exists(perUserStablePath(h.t.homePath()))) << c.name;
        for (const auto& event : h.heard.all()) EXPECT_FALSE(event.starts_with("relaunch")) << c.name;
    }
}

// The feed's version is not signed; the manifest inside the archive is.
TEST(AppcastUpdater, RefusesAReleaseItsManifestDoesNotVouchFor) {
    struct Case {
        const char* name;
        std::function<std::string(const UpdaterHarness&)> archive;
    };
    const Case cases[] = {
        // A genuine old release listed under a higher version.
        {"old release relisted", [](const UpdaterHarness& h) { return h.update("#!/bin/sh\necho old\n", "1.1.0"); }},
        {"manifest names another version", [](const UpdaterHarness& h) { return h.update("#!/bin/sh\n", "1.3.0"); }},
        {"no manifest", [](const UpdaterHarness&) {
             return testing::tarArchive({{"velmora-zovovud", true, "#!/bin/sh\n"}});
         }},
        {"manifest by another key", [](const UpdaterHarness& h) {
             return h.update("#!/bin/sh\n", "1.2.0", generateEd25519KeyPair().privateKey);
         }},
        {"file the manifest does not name", [](const UpdaterHarness& h) {
             testing::TempDirectory folder;
             std::string root = folder.path() + "/v";
             testing::writeFile(root + "/velmora-zovovud", "#!/bin/sh\n", true);
             signUpdateFolder(root, "1.2.0", h.keys.privateKey);
             testing::writeFile(root + "/libextra.so", "module");
             return testing::tarArchive({{"velmora-zovovud", true, "#!/bin/sh\n"},
                                         {"libextra.so", false, "module"},
                                         {"velmora-update.manifest", false, testing::readFile(root + "/velmora-update.manifest")}});
         }},
        {"file other than signed", [](const UpdaterHarness& h) {
             testing::TempDirectory folder;
             std::string root = folder.path() + "/v";
             testing::writeFile(root + "/velmora-zovovud", "#!/bin/sh\n", true);
             signUpdateFolder(root, "1.2.0", h.keys.privateKey);
             return testing::tarArchive({{"velmora-zovovud", true, "#!/bin/sh\necho other\n"},
                                         {"velmora-update.manifest", false, testing::readFile(root + "/velmora-update.manifest")}});
         }},
    };
    for (const auto& c : cases) {
        UpdaterHarness h;
        h.offer(c.archive(h));
        h.foundUpdate();
        h.t.onMain([&] { h.updater->downloadUpdate(); });
        EXPECT_TRUE(h.refusedAndNothingReplaced()) << c.name << ::testing::PrintToString(h.heard.all());
    }
}

TEST(AppcastUpdater, NothingAtOrBelowTheRunningVersionIsOffered) {
    UpdaterHarness h(true, "1.2.0");
    std::string old = h.update("#!/bin/sh\necho old\n", "1.1.0");
    h.setFeed(h.release("1.2.0", h.published, signEd25519(h.keys.privateKey, h.published)) +
              h.release("1.1.0", old, signEd25519(h.keys.privateKey, old)));
    h.t.onMain([&] { h.updater->checkInBackground(); });
    ASSERT_TRUE(h.waitFor("none")) << ::testing::PrintToString(h.heard.all());
    h.t.onMain([&] { h.updater->downloadUpdate(); });
    h.t.onMain([] {});
    for (const auto& request : h.server->requests()) EXPECT_EQ(request.path, "/appcast.xml");
    EXPECT_FALSE(std::filesystem::exists(perUserVersionsDirectory(h.t.homePath())));
}

// A feed may give Sparkle's build number as "sparkle:version" beside a dotted
// short version; the release is then known, ordered and signed by the latter.
TEST(AppcastUpdater, ReleaseAndDisplayVersions) {
    auto item = [](std::string version, std::string shortVersion) {
        AppcastItem result;
        result.version = std::move(version);
        result.shortVersionString = std::move(shortVersion);
        return result;
    };
    const struct {
        AppcastItem item;
        std::string release;
        std::string display;
    } cases[] = {
        {item("1.2.0", "1.2"), "1.2.0", "1.2"},
        {item("412", "1.2.0"), "1.2.0", "1.2.0"},
        {item("7", ""), "7", "7"},
        {item("", "1.3"), "1.3", "1.3"},
        {item("412", "Spring release"), "", "Spring release"},
        {item("1.2.0", std::string(4096, 'A')), "1.2.0", "1.2.0"},
        {item("1.2.0", "  1.2\n\t(beta) "), "1.2.0", "1.2(beta)"},
        {item("1.2.0", "\n\n"), "1.2.0", "1.2.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppcastUpdater::releaseVersion(c.item), c.release) << c.item.version << "/" << c.item.shortVersionString;
        EXPECT_EQ(AppcastUpdater::displayVersion(c.item), c.display) << c.item.version;
    }
}

TEST(AppcastUpdater, AReleaseListedByBuildNumberInstallsUnderItsVersion) {
    UpdaterHarness h;
    std::string archive = h.published;
    std::string listed = h.release("1.2.0", archive, signEd25519(h.keys.privateKey, archive));
    // Build 500 is an older release than build 412 would suggest: versions decide.
    std::string older = h.release("1.1.0", archive, signEd25519(h.keys.privateKey, archive));
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    listed = replace(listed, "<sparkle:version>1.2.0<", "<sparkle:version>412<");
    older = replace(older, "<sparkle:version>1.1.0<", "<sparkle:version>500<");
    h.setFeed(older + listed);
    h.foundUpdate();
    h.t.onMain([&] { h.updater->downloadUpdate(); });
    ASSERT_TRUE(h.waitFor("downloaded 1.2.0")) << ::testing::PrintToString(h.heard.all());
    EXPECT_TRUE(std::filesystem::exists(h.versioned()));
}

TEST(AppcastUpdater, ASignatureByAnotherKeyIsRefused) {
    UpdaterHarness h;
    auto other = generateEd25519KeyPair();
    h.setFeed(h.release("1.2.0", h.published, signEd25519(other.privateKey, h.published)));
    h.foundUpdate();
    h.t.onMain([&] { h.updater->downloadUpdate(); });
    ASSERT_TRUE(h.waitFor("failed: The update could not be verified and was not installed."));
    EXPECT_FALSE(std::filesystem::exists(h.versioned()));
}

TEST(AppcastUpdater, ABadFeedIsAFailedCheckAndAnOldOneFindsNothing) {
    {
        UpdaterHarness h;
        h.setFeedBody("<html>maintenance</html>");
        h.t.onMain([&] { h.updater->checkForUpdates(); });
        EXPECT_TRUE(h.waitFor("failed: The update feed could not be read."));
        h.setFeed("", 503);
        h.t.onMain([&] { h.updater->checkForUpdates(); });
        EXPECT_TRUE(h.waitFor("failed: Could not check for updates. Try again later."));
        EXPECT_FALSE(h.heard.has("found 1.2.0"));
    }
    UpdaterHarness h;
    h.setFeed(h.release("1.0.0", h.published, signEd25519(h.keys.privateKey, h.published)));
    h.t.onMain([&] { h.updater->checkInBackground(); });
    EXPECT_TRUE(h.waitFor("none"));
}

TEST(AppcastUpdater, ASystemPackageOpensTheDownloadPageInstead) {
    UpdaterHarness h(false);
    h.foundUpdate();
    h.t.onMain([&] { h.updater->downloadUpdate(); });
    EXPECT_EQ(h.t.applications.events(), std::vector<std::string>{"url https://velmora.ai/download"});
    for (const auto& request : h.server->requests()) EXPECT_EQ(request.path, "/appcast.xml");
    EXPECT_FALSE(std::filesystem::exists(perUserVersionsDirectory(h.t.homePath())));
}

// Checks at start and then once a day, never downloading on its own.
TEST(AppcastUpdater, ChecksDailyWhenAskedToCheckAutomatically) {
    for (bool automatically : {true, false}) {
        testing::ManualTestPlatform t;
        AppcastUpdater::Settings settings;
        settings.feedURL = "https://updates.test/appcast.xml";
        settings.currentVersion = "1.0.0";
        AppcastUpdater::Callbacks callbacks;
        callbacks.didNotFindUpdate = [] {};
        callbacks.didFail = [](const std::string&) {};
        auto updater = AppcastUpdater::create(t.platform, settings, callbacks);
        t.onMain([&] {
            updater->start(automatically, true);
            updater->checkInBackground();
        });
        t.dispatch.runUntilIdle();
        EXPECT_EQ(t.http.requests().size(), 1u);
        if (!automatically) {
            EXPECT_TRUE(t.dispatch.mainQueue().pendingDelays().empty());
            continue;
        }
        for (int day = 1; day <= 2; ++day) {
            ASSERT_EQ(t.dispatch.mainQueue().pendingDelays(), std::vector<double>{24 * 60 * 60});
            t.dispatch.mainQueue().fireNextDelayed();
            t.dispatch.runUntilIdle();
            EXPECT_EQ(t.http.requests().size(), 1u + day);
        }
        for (const auto& request : t.http.requests()) EXPECT_EQ(request.url, settings.feedURL);
    }
}

TEST(AppcastUpdater, UpdatesItselfOnlyWhenItIsTheProgramBehindTheStablePath) {
    testing::TempDirectory home;
    testing::FakeEnvironment environment({{"HOME", home.path()}});
    std::string versioned = perUserVersionsDirectory(home.path()) + "/1.0.0/velmora-zovovud";
    const struct {
        std::string running;
        bool perUser;
    } cases[] = {
        {versioned, true},
        {versioned + " (deleted)", true},
        {"/usr/bin/velmora-zovovud", false},
        {home.path() + "/src/build/bin/velmora-zovovud", false},
    };
    for (const auto& c : cases) {
        environment.setExecutablePath(c.running);
        auto settings = AppcastUpdater::installedSettings(environment, "1.0.0");
        EXPECT_EQ(settings.perUser, c.perUser) << c.running;
        EXPECT_EQ(settings.stablePath, home.path() + "/.local/bin/velmora-zovovud");
        EXPECT_EQ(settings.runningVersionFolder,
                  c.perUser ? perUserVersionsDirectory(home.path()) + "/1.0.0" : std::string())
            << c.running;
    }
    // Installed with `cmake --install --prefix ~/.local`: a plain file at the stable path, which the first update replaces.
    testing::writeFile(perUserStablePath(home.path()), "#!/bin/sh\n", true);
    environment.setExecutablePath(perUserStablePath(home.path()));
    EXPECT_TRUE(AppcastUpdater::installedSettings(environment, "1.0.0").perUser);
}

}  // namespace
}  // namespace velmora
