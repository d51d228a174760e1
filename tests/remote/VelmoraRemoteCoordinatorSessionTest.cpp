#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/HostingSupport.hpp"
#include "remote/VelmoraRemoteCoordinator.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/StallProbe.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using testing::StallProbe;

// An access pass look-up that, while closed, holds whoever asks until it
// opens, as a slow Secret Service or login shell would.
class LookUpGate {
public:
    std::optional<std::string> lookUp(const std::optional<std::string>& pass) {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        // Bounded, so that a look-up made on the main thread shows as a stall
        // instead of a test that never ends.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
        return pass;
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int entered_ = 0;
};

// A status as the coordinator reported it, with what the files said then.
struct Report {
    BarRemoteStatus status;
    Clock::time_point at;
    bool leaseFileExists = false;
};

struct CoordinatorSession {
    explicit CoordinatorSession(const std::string& serviceBaseURL) {
        t.platform.config.serviceBaseURL = serviceBaseURL;
        VelmoraRemoteCoordinator::Dependencies dependencies;
        dependencies.resolveAccessToken = [gate = gate] { return gate->lookUp("vlm_guest_abc"); };
        dependencies.appVersion = "1.0.0";
        dependencies.deviceName = "Test computer";
        dependencies.relayJitter = [] { return 0.0; };
        t.onMain([&] {
            coordinator = VelmoraRemoteCoordinator::create(t.platform, dependencies);
            coordinator->onStatus = [this](const BarRemoteStatus& status) {
                reports.push_back({status, Clock::now(), testing::fileExists(support("remote-host-lease.json"))});
            };
        });
    }
    ~CoordinatorSession() {
        gate->open();
        t.onMain([&] {
            coordinator->stop(true);
            coordinator.reset();
        });
    }

    std::string support(const std::string& name) const {
        return t.homePath() + "/Library/Application Support/Velmora/" + name;
    }
    BarRemoteStatus status() {
        BarRemoteStatus current;
        t.onMain([&] { current = coordinator->status(); });
        return current;
    }
    std::vector<Report> reported() {
        std::vector<Report> copy;
        t.onMain([&] { copy = reports; });
        return copy;
    }
    // Waits for the n-th report (counting from 1) of the status; its index.
    std::optional<std::size_t> waitForReport(const BarRemoteStatus& status, int n = 1, double seconds = 60) {
        std::optional<std::size_t> found;
        testing::waitUntil([&] {
            auto all = reported();
            int seen = 0;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (all[i].status == status && ++seen == n) found = i;
            }
            return found.has_value();
        }, seconds);
        return found;
    }

    testing::TestPlatform t;
    std::shared_ptr<LookUpGate> gate = std::make_shared<LookUpGate>();
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator;
    std::vector<Report> reports;  // main thread
};

// Signing out unlinks the device with the stored pass and starts again; the
// main loop runs on while the pass is looked up and the service answers.
TEST(CoordinatorSignOut, UnlinksTheDeviceAndStartsAgainWithoutHoldingTheMainLoop) {
    struct Case {
        const char* name;
        testing::CannedResponse answer;
        std::optional<Error> expected;
        BarRemoteAccountStatus accountAfter;
    };
    const Case cases[] = {
        {"signed out", {204, "", {}, 0, false}, std::nullopt, BarRemoteAccountStatus{}},
        {"refused", {401, R"({"error":"This computer is linked to another account."})", {}, 0, false},
         Error("VelmoraBarRemotePairing", 401, "This computer is linked to another account."),
         BarRemoteAccountStatus{true, "ada"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoopbackHttpServer service{[&](const testing::RecordedRequest& request) {
            if (request.method == "DELETE") return c.answer;
            return testing::CannedResponse{404, "{}", {}, 0, false};
        }};
        CoordinatorSession s(service.baseURL());
        s.t.onMain([&] { s.coordinator->accountStatusDidArrive({true, "ada"}); });
        ASSERT_TRUE(s.waitForReport(BarRemoteStatus::runtimeRequired()));

        StallProbe probe(s.t.platform.dispatch.main());
        s.gate->close();
        int lookUps = s.gate->entered();
        std::optional<std::optional<Error>> outcome;
        s.t.onMain([&] {
            s.coordinator->signOut([&outcome](const std::optional<Error>& error) { outcome = error; });
        });
        // The look-up holds its own thread while the main loop ticks on.
        ASSERT_TRUE(testing::waitUntil([&] { return s.gate->entered() > lookUps; }, 60));
        long ticks = probe.ticks();
        ASSERT_TRUE(testing::waitUntil([&] { return probe.ticks() > ticks + 5; }, 60));
        s.gate->open();

        ASSERT_TRUE(testing::waitUntil([&] {
            bool done = false;
            s.t.onMain([&] { done = outcome.has_value(); });
            return done;
        }, 60));
        EXPECT_EQ(*outcome, c.expected);
        EXPECT_LT(probe.longestGap(), StallProbe::kGenerousLimit);

        auto identity = nlohmann::json::parse(testing::readFile(s.support("remote-device.json")));
        auto requests = service.requests();
        auto unlink = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "DELETE"; });
        ASSERT_NE(unlink, requests.end());
        EXPECT_EQ(unlink->path, "/api/remote/account");
        EXPECT_EQ(nlohmann::json::parse(unlink->body),
                  (nlohmann::json{{"deviceId", identity["deviceId"]}, {"zovovudAccess", "vlm_guest_abc"}}));
        EXPECT_EQ(unlink->headers["authorization"], "Bearer vlm_guest_abc");

        // Hosting was stopped through "checking" and asked to start again.
        auto checking = s.waitForReport(BarRemoteStatus::checking(), 2);
        ASSERT_TRUE(checking);
        auto restarted = s.waitForReport(BarRemoteStatus::runtimeRequired(), 2);
        ASSERT_TRUE(restarted);
        EXPECT_GT(*restarted, *checking);
        s.t.onMain([&] { EXPECT_EQ(s.coordinator->accountStatus(), c.accountAfter); });
    }
}

// The runtime ending on its own while online: offline with its message, the
// lease given back at once, and a new start 5 seconds later.
TEST(CoordinatorRuntimeExit, GoesOfflineReleasesTheLeaseAndStartsAgainAfterFiveSeconds) {
    testing::Devservice devservice;
    CoordinatorSession s(devservice.url);
    std::filesystem::create_directories(s.t.homePath() + "/.local/bin");
    std::filesystem::create_symlink(testing::kFakes + "fake_pallas", s.t.homePath() + "/.local/bin/pallas");

    s.t.onMain([&] { s.coordinator->startIfReady(); });
    ASSERT_TRUE(s.waitForReport(BarRemoteStatus::online())) << statusValue(s.status()).dump();
    auto record = nlohmann::json::parse(testing::readFile(s.support("bar-remote-runtime.json")));
    pid_t runtime = record["pid"].get<pid_t>();

    StallProbe probe(s.t.platform.dispatch.main());
    ASSERT_EQ(::kill(runtime, SIGKILL), 0);
    auto offline = s.waitForReport(BarRemoteStatus::offline("The local Velmora host stopped (9)."));
    ASSERT_TRUE(offline) << statusValue(s.status()).dump();
    EXPECT_LT(probe.longestGap(), StallProbe::kGenerousLimit);
    auto reports = s.reported();
    EXPECT_FALSE(reports[*offline].leaseFileExists) << "the lease was kept";
    EXPECT_FALSE(testing::fileExists(s.support("bar-remote-runtime.json")));

    auto again = s.waitForReport(BarRemoteStatus::online(), 2, 90);
    ASSERT_TRUE(again) << statusValue(s.status()).dump();
    reports = s.reported();
    auto restart = std::find_if(reports.begin() + static_cast<long>(*offline), reports.end(),
                                [](const Report& r) { return r.status == BarRemoteStatus::starting(); });
    ASSERT_NE(restart, reports.end());
    // A lower bound only: a busy machine makes the gap longer, never shorter.
    EXPECT_GE(restart->at - reports[*offline].at, std::chrono::milliseconds(4900));
    EXPECT_TRUE(restart->leaseFileExists);
    EXPECT_NE(nlohmann::json::parse(testing::readFile(s.support("bar-remote-runtime.json")))["pid"], runtime);
}

// Another account signs in while a runtime that ignores SIGTERM runs: the
// old runtime is ended and the new one started without the main loop waiting
// for either (the reclaim, the process list, the kill after the grace time).
TEST(CoordinatorAccountSwitch, RestartsHostingWithoutHoldingTheMainLoop) {
    testing::Devservice devservice;
    CoordinatorSession s(devservice.url);
    std::filesystem::create_directories(s.t.homePath() + "/.local/bin");
    std::filesystem::create_symlink(testing::kFakes + "fake_pallas", s.t.homePath() + "/.local/bin/pallas");
    s.t.environment.set("FAKE_PALLAS_IGNORE_TERM", "1");
    s.t.onMain([&] { s.coordinator->accountStatusDidArrive({true, "ada"}); });
    ASSERT_TRUE(s.waitForReport(BarRemoteStatus::online())) << statusValue(s.status()).dump();
    pid_t first = nlohmann::json::parse(testing::readFile(s.support("bar-remote-runtime.json")))["pid"].get<pid_t>();

    StallProbe probe(s.t.platform.dispatch.main());
    s.t.onMain([&] { s.coordinator->accountStatusDidArrive({true, "grace"}); });
    ASSERT_TRUE(s.waitForReport(BarRemoteStatus::online(), 2, 120)) << statusValue(s.status()).dump();
    EXPECT_LT(probe.longestGap(), StallProbe::kGenerousLimit);
    EXPECT_TRUE(testing::processGone(first)) << "the first runtime still runs";
}

}  // namespace
}  // namespace velmora
