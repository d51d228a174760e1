#include <gtest/gtest.h>

#include <filesystem>

#include "integrations/AccessPass.hpp"
#include "platform/linux/InotifyFolderWatcher.hpp"
#include "remote/VelmoraRemoteCoordinator.hpp"
#include "support/HostingSupport.hpp"
#include "support/StallProbe.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::StallProbe;

// The coordinator as the application makes it: the access pass looked up in
// the temporary HOME, the service asked whether it can be reached, and the
// folders a missing pass or runtime would appear in watched through inotify.
struct WaitingHost {
    explicit WaitingHost(const std::string& serviceBaseURL) {
        t.platform.config.serviceBaseURL = serviceBaseURL;
        VelmoraRemoteCoordinator::Dependencies dependencies;
        Platform& platform = t.platform;
        dependencies.resolveAccessToken = [&platform] { return resolveAccessToken(accessPassFacilities(platform)); };
        dependencies.serviceUnreachable = [&platform] { return serviceUnreachableReason(accessPassFacilities(platform)); };
        dependencies.folderWatcher = &watcher;
        dependencies.appVersion = "1.0.0";
        dependencies.deviceName = "Test computer";
        dependencies.relayJitter = [] { return 0.0; };
        t.onMain([&] { coordinator = VelmoraRemoteCoordinator::create(t.platform, dependencies); });
    }
    ~WaitingHost() {
        t.onMain([&] {
            coordinator->stop(true);
            coordinator.reset();
        });
    }

    std::string home() const { return t.homePath(); }
    BarRemoteStatus status() {
        BarRemoteStatus current;
        t.onMain([&] { current = coordinator->status(); });
        return current;
    }
    bool becomes(const BarRemoteStatus& expected, double seconds = 60) {
        return testing::waitUntil([&] { return status() == expected; }, seconds);
    }
    void start() {
        t.onMain([&] { coordinator->startIfReady(); });
    }

    testing::TestPlatform t;
    InotifyFolderWatcher watcher;
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator;
};

TEST(CoordinatorWaitsForTheMember, InstallingTheRuntimeBringsTheComputerOnlineWithoutARestart) {
    testing::Devservice devservice;
    WaitingHost h(devservice.url);
    testing::writeFile(h.home() + "/.velmora/credentials", "vlm_guest_abc\n");
    h.start();
    ASSERT_TRUE(h.becomes(BarRemoteStatus::runtimeRequired())) << statusValue(h.status()).dump();

    // The installer makes ~/.local/bin and copies the runtime into it.
    StallProbe probe(h.t.platform.dispatch.main());
    std::filesystem::create_directories(h.home() + "/.local/bin");
    std::filesystem::copy_file(testing::kFakes + "fake_pallas", h.home() + "/.local/bin/pallas");
    ASSERT_TRUE(h.becomes(BarRemoteStatus::online(), 90)) << statusValue(h.status()).dump();
    EXPECT_LT(probe.longestGap(), StallProbe::kGenerousLimit);
}

TEST(CoordinatorWaitsForTheMember, APassWrittenWhileWaitingForTheAccountBringsItOnline) {
    testing::Devservice devservice;
    WaitingHost h(devservice.url);
    std::filesystem::create_directories(h.home() + "/.local/bin");
    std::filesystem::create_symlink(testing::kFakes + "fake_pallas", h.home() + "/.local/bin/pallas");
    h.start();
    ASSERT_TRUE(h.becomes(BarRemoteStatus::accountRequired())) << statusValue(h.status()).dump();

    // Another of the service's tools signs in and stores the pass.
    persistSharedVelmoraAccessToken(accessPassFacilities(h.t.platform), "vlm_guest_abc");
    ASSERT_TRUE(h.becomes(BarRemoteStatus::online(), 90)) << statusValue(h.status()).dump();
}

TEST(CoordinatorWaitsForTheMember, AnUnreachableServiceWithoutAPassIsSaidAsSuch) {
    // Nothing listens on the discard port of the loopback address.
    WaitingHost h("http://127.0.0.1:9");
    h.start();
    ASSERT_TRUE(testing::waitUntil([&] { return h.status().kind == BarRemoteStatus::Kind::offline; }, 60))
        << statusValue(h.status()).dump();
    std::string detail = statusValue(h.status())["detail"];
    EXPECT_TRUE(detail.starts_with("The Velmora service could not be reached (")) << detail;
    EXPECT_TRUE(detail.ends_with(").")) << detail;
    auto file = nlohmann::json::parse(
        testing::readFile(h.home() + "/Library/Application Support/Velmora/bar-remote-status.json"));
    EXPECT_EQ(file["state"], "offline");
    EXPECT_EQ(file["detail"], detail);
}

}  // namespace
}  // namespace velmora
