#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "e2e/HostingSupport.hpp"
#include "remote/VelmoraRemoteCoordinator.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

const std::string kFakes = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/";

struct CoordinatorTest : ::testing::Test {
    CoordinatorTest() { t.platform.config.serviceBaseURL = service.baseURL(); }
    ~CoordinatorTest() override {
        if (coordinator) t.onMain([&] { coordinator->stop(true); coordinator.reset(); });
    }

    void make(std::optional<std::string> pass) {
        VelmoraRemoteCoordinator::Dependencies dependencies;
        dependencies.resolveAccessToken = [pass] { return pass; };
        dependencies.appVersion = "1.0.0";
        dependencies.deviceName = "Test computer";
        t.onMain([&] { coordinator = VelmoraRemoteCoordinator::create(t.platform, dependencies); });
    }
    BarRemoteStatus status() {
        BarRemoteStatus current;
        t.onMain([&] { current = coordinator->status(); });
        return current;
    }
    void installPallas() {
        std::filesystem::create_directories(t.homePath() + "/.local/bin");
        std::filesystem::create_symlink(kFakes + "fake_pallas", t.homePath() + "/.local/bin/pallas");
    }
    std::string statusFile() {
        return testing::readFile(t.homePath() + "/Library/Application Support/Velmora/bar-remote-status.json");
    }

    testing::TestPlatform t;
    testing::LoopbackHttpServer service{[](const testing::RecordedRequest&) { return testing::CannedResponse{404, "{}"}; }};
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator;
};

TEST_F(CoordinatorTest, AsksForWhatIsMissingAndWritesTheStatusFile) {
    make(std::nullopt);
    t.onMain([&] { coordinator->startIfReady(); });
    EXPECT_EQ(status(), BarRemoteStatus::accountRequired());
    EXPECT_NE(statusFile().find("\"state\": \"account-required\""), std::string::npos) << statusFile();

    coordinator.reset();
    make("vlm_guest_abc");
    t.onMain([&] { coordinator->startIfReady(); });
    EXPECT_EQ(status(), BarRemoteStatus::runtimeRequired());
    EXPECT_NE(statusFile().find("\"detail\": \"Zovovud components are not installed.\""), std::string::npos);
    EXPECT_EQ(testing::fileMode(t.homePath() + "/Library/Application Support/Velmora/bar-remote-status.json"), 0600u);
}

TEST_F(CoordinatorTest, NeverReclaimsTheRuntimeOfACopyThatHoldsTheLease) {
    installPallas();
    // Another copy of this program holds the lease and runs its runtime.
    testing::CollectedProcess holder(kFakes + "lease_holder", {"hold", t.homePath()}, {});
    ASSERT_TRUE(holder.waitForLine("held"));
    VelmoraLocalRuntime otherCopy(t.platform);
    std::promise<std::string> ready;
    otherCopy.start("vlm_guest_other", [&](const std::string& url) { ready.set_value(url); }, [](const std::string&) {});
    ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto recorded = nlohmann::json::parse(
        testing::readFile(t.homePath() + "/Library/Application Support/Velmora/bar-remote-runtime.json"));
    pid_t runtime = recorded["pid"].get<int>();

    make("vlm_guest_abc");
    t.onMain([&] { coordinator->startIfReady(); });
    EXPECT_EQ(status(), BarRemoteStatus::hostedElsewhere());
    EXPECT_EQ(::kill(runtime, 0), 0) << "the other copy's runtime was stopped";
    otherCopy.stopAndWait();
}

}  // namespace
}  // namespace velmora
