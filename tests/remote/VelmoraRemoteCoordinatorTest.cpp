#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/HostingSupport.hpp"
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

    void make(std::optional<std::string> pass, Platform* platform = nullptr) {
        VelmoraRemoteCoordinator::Dependencies dependencies;
        dependencies.resolveAccessToken = [pass] { return pass; };
        dependencies.appVersion = "1.0.0";
        dependencies.deviceName = "Test computer";
        t.onMain([&] { coordinator = VelmoraRemoteCoordinator::create(platform ? *platform : t.platform, dependencies); });
    }
    BarRemoteStatus status() {
        BarRemoteStatus current;
        t.onMain([&] { current = coordinator->status(); });
        return current;
    }
    // The access pass is looked up off the main thread: the status follows a moment later.
    bool becomes(const BarRemoteStatus& expected) {
        return testing::waitUntil([&] { return status() == expected; }, 60);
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
    ASSERT_TRUE(becomes(BarRemoteStatus::accountRequired())) << statusValue(status()).dump();
    EXPECT_NE(statusFile().find("\"state\": \"account-required\""), std::string::npos) << statusFile();

    coordinator.reset();
    make("vlm_guest_abc");
    t.onMain([&] { coordinator->startIfReady(); });
    ASSERT_TRUE(becomes(BarRemoteStatus::runtimeRequired())) << statusValue(status()).dump();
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
    EXPECT_TRUE(becomes(BarRemoteStatus::hostedElsewhere())) << statusValue(status()).dump();
    EXPECT_FALSE(testing::processGone(runtime)) << "the other copy's runtime was stopped";
    otherCopy.stopAndWait();
}

// The coordinator on queues run by hand, with a real Pallas stand-in.
TEST_F(CoordinatorTest, TakesASignedInAccountAndStartsAgain) {
    make("vlm_guest_abc");
    t.onMain([&] {
        coordinator->startIfReady();
        coordinator->accountStatusDidArrive({false, "ada"});
    });
    ASSERT_TRUE(becomes(BarRemoteStatus::runtimeRequired()));
    t.onMain([&] { EXPECT_EQ(coordinator->accountStatus(), BarRemoteAccountStatus{}); });

    std::vector<BarRemoteStatus> seen;
    auto seenSoFar = [&] {
        std::vector<BarRemoteStatus> copy;
        t.onMain([&] { copy = seen; });
        return copy;
    };
    t.onMain([&] {
        coordinator->onStatus = [&seen](const BarRemoteStatus& status) { seen.push_back(status); };
        coordinator->accountStatusDidArrive({true, "ada"});
        EXPECT_EQ(seen, std::vector<BarRemoteStatus>{BarRemoteStatus::checking()});
        coordinator->accountStatusDidArrive({true, "ada"});
    });
    ASSERT_TRUE(testing::waitUntil([&] { return seenSoFar().size() >= 2; }, 60));
    t.onMain([&] {
        coordinator->onStatus = nullptr;
        EXPECT_EQ(coordinator->accountStatus(), (BarRemoteAccountStatus{true, "ada"}));
    });
    // A new account restarts hosting through "checking"; the same account
    // again only asks to start, and of two starts asked for at once the later
    // one's look-up answers.
    EXPECT_EQ(seen, (std::vector<BarRemoteStatus>{BarRemoteStatus::checking(), BarRemoteStatus::runtimeRequired()}));
}

TEST_F(CoordinatorTest, WatchesNetworkEventsOnlyWhileHostingIsWanted) {
    testing::FakeNetworkEvents events;
    Platform platform{t.dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config, events};
    make(std::nullopt, &platform);
    EXPECT_EQ(events.subscriberCount(), 0u);
    t.onMain([&] { coordinator->startIfReady(); });
    ASSERT_TRUE(becomes(BarRemoteStatus::accountRequired()));
    EXPECT_EQ(events.subscriberCount(), 1u);
    // Without a relay there is nothing to act on.
    for (auto event : {NetworkEvent::networkMayBeBack, NetworkEvent::willSleep, NetworkEvent::didWake}) events.publish(event);
    t.onMain([] {});
    EXPECT_EQ(status(), BarRemoteStatus::accountRequired());
    t.onMain([&] { coordinator->startIfReady(); });
    EXPECT_EQ(events.subscriberCount(), 1u) << "one subscription however often it starts";
    t.onMain([&] { coordinator->stop(); });
    EXPECT_EQ(events.subscriberCount(), 0u);
    t.onMain([&] { coordinator->startIfReady(); });
    EXPECT_EQ(events.subscriberCount(), 1u);
    t.onMain([&] { coordinator->stop(true); coordinator.reset(); });
    EXPECT_EQ(events.subscriberCount(), 0u);
}

struct ManualHosting {
    ManualHosting() {
        std::filesystem::create_directories(t.homePath() + "/.local/bin");
        std::filesystem::create_symlink(kFakes + "fake_pallas", t.homePath() + "/.local/bin/pallas");
        VelmoraRemoteCoordinator::Dependencies dependencies;
        dependencies.resolveAccessToken = [] { return std::optional<std::string>("vlm_guest_abc"); };
        dependencies.appVersion = "1.0.0";
        dependencies.deviceName = "Test computer";
        dependencies.relayJitter = [] { return 0.0; };
        t.onMain([&] { coordinator = VelmoraRemoteCoordinator::create(t.platform, dependencies); });
    }
    ~ManualHosting() {
        t.onMain([&] { coordinator->stop(true); });
        coordinator.reset();
    }

    BarRemoteStatus status() const { return coordinator->status(); }
    // Asks to start and lets the access pass look-up answer (the global
    // queue, then the main queue), as the retry timer's start does too.
    void startIfReady() {
        t.onMain([&] { coordinator->startIfReady(); });
        lookUpAnswers();
    }
    void lookUpAnswers() {
        t.dispatch.globalQueue().runAll();
        t.dispatch.mainQueue().runAll();
    }
    std::string support(const std::string& name) const {
        return t.homePath() + "/Library/Application Support/Velmora/" + name;
    }
    // The process identifier in the runtime record, or 0.
    pid_t recordedRuntime() const {
        auto record = nlohmann::json::parse(testing::readFile(support("bar-remote-runtime.json")), nullptr, false);
        return record.is_object() && record["pid"].is_number_integer() ? record["pid"].get<pid_t>() : 0;
    }
    std::vector<double> pendingOnMain() { return t.dispatch.mainQueue().pendingDelays(); }
    std::shared_ptr<testing::ManualQueue> queue(const std::string& label) const { return t.dispatch.serialQueue(label); }
    bool nothingRunsForHome() const { return testing::processesStartedFor(t.homePath()).empty(); }

    testing::ManualTestPlatform t;
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator;
};

// A start that cannot become a connection ends offline with its own message,
// with the runtime stopped and the lease given back before the retry, so that
// the retry launches a new runtime once the cause is gone.
TEST(CoordinatorStuckStates, FailedStartsEndOfflineAndTheRetryStartsAfresh) {
    struct Case {
        const char* name;
        std::function<void(ManualHosting&)> prepare;  // before the first start
        std::function<void(ManualHosting&)> provoke;  // after it, until the failure shows
        std::string message;                          // the offline message, or a part of it
        std::function<void(ManualHosting&)> cure;     // removes the cause
    };
    auto untilOffline = [](ManualHosting& h) {
        ASSERT_TRUE(h.t.runUntil([&] { return h.status().kind == BarRemoteStatus::Kind::offline; }))
            << statusValue(h.status()).dump();
    };
    const Case cases[] = {
        {"a live recorded process that is not ours",
         [](ManualHosting& h) {
             testing::writeFile(h.support("bar-remote-runtime.json"),
                                nlohmann::json{{"pid", ::getpid()}, {"executablePath", "/opt/other/pallas"}}.dump());
         },
         [](ManualHosting&) {}, "A previous Zovovud host could not be identified safely.",
         [](ManualHosting& h) { std::filesystem::remove(h.support("bar-remote-runtime.json")); }},
        {"the identity cannot be written when the runtime is ready",
         [](ManualHosting& h) { std::filesystem::create_directories(h.support("remote-device.json/in-the-way")); },
         untilOffline, "remote-device.json",
         [](ManualHosting& h) { std::filesystem::remove_all(h.support("remote-device.json")); }},
        {"the runtime never says it is ready",
         [](ManualHosting& h) { h.t.environment.set("FAKE_PALLAS_NEVER_READY", "1"); },
         [](ManualHosting& h) {
             EXPECT_EQ(h.pendingOnMain(), std::vector<double>{60}) << "the readiness time-out";
             h.t.dispatch.mainQueue().fireNextDelayed();
         },
         "The local Velmora host did not start in time.",
         [](ManualHosting& h) { h.t.environment.unset("FAKE_PALLAS_NEVER_READY"); }},
        {"the Pallas settings cannot be edited",
         [](ManualHosting& h) { testing::writeFile(h.t.homePath() + "/.pallas/config.yaml", "providers: foo\n"); },
         [](ManualHosting&) {}, "lists its providers on one line",
         [](ManualHosting& h) { testing::writeFile(h.t.homePath() + "/.pallas/config.yaml", "model: x\n"); }},
        {"the runtime record cannot be written",
         [](ManualHosting& h) { h.t.files.failWritesTo(h.support("bar-remote-runtime.json")); },
         untilOffline,
         "No space left on device.",
         [](ManualHosting& h) { h.t.files.failWritesTo(""); }},
    };
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        ManualHosting h;
        c.prepare(h);
        h.startIfReady();
        c.provoke(h);
        ASSERT_EQ(h.status().kind, BarRemoteStatus::Kind::offline) << statusValue(h.status()).dump();
        EXPECT_NE(h.status().message.find(c.message), std::string::npos) << h.status().message;

        // Whatever the stopped runtime still reports changes nothing.
        EXPECT_TRUE(h.t.runUntil([&] { return h.nothingRunsForHome(); })) << "the runtime was not stopped";
        h.t.dispatch.runUntilIdle();
        EXPECT_NE(h.status().message.find(c.message), std::string::npos) << h.status().message;
        EXPECT_FALSE(testing::fileExists(h.support("remote-host-lease.json"))) << "the lease was kept";
        EXPECT_EQ(h.pendingOnMain(), std::vector<double>{5}) << "one retry, 5 seconds later";

        c.cure(h);
        ASSERT_TRUE(h.t.dispatch.mainQueue().fireNextDelayed());
        h.lookUpAnswers();
        EXPECT_EQ(h.status(), BarRemoteStatus::starting()) << statusValue(h.status()).dump();
        // Written on the runtime's queue once the launch has handed over.
        ASSERT_TRUE(h.t.runUntil([&] { return h.recordedRuntime() > 0; }));
        pid_t runtime = h.recordedRuntime();
        EXPECT_GT(runtime, 0);
        EXPECT_FALSE(testing::processGone(runtime)) << "the retry launched no runtime";
    };
    for (const auto& c : cases) check(c);
}

// A relay stopped by sign-out may already have reported "starting"; that
// report must not overwrite the status that sign-out set, or the next
// `startIfReady` would find hosting "starting" and do nothing for ever.
TEST(CoordinatorStuckStates, ReportsOfAStoppedRelayChangeNothing) {
    ManualHosting h;
    h.startIfReady();
    ASSERT_EQ(h.status(), BarRemoteStatus::starting());
    pid_t first = h.recordedRuntime();
    auto& main = h.t.dispatch.mainQueue();
    // The runtime becomes ready and the relay is made; the relay's queue has not run yet.
    ASSERT_TRUE(testing::waitUntil([&] {
        h.queue("app.velmora.bar.remote-runtime")->runAll();
        main.runAll();
        return h.queue("app.velmora.bar.remote-relay") != nullptr;
    }, 60));
    // The computer is signed out: the access pass and the identity are looked up ...
    std::optional<std::optional<Error>> signedOut;
    h.t.onMain([&] { h.coordinator->signOut([&](const std::optional<Error>& error) { signedOut = error; }); });
    h.t.dispatch.globalQueue().runAll();
    // ... while the relay begins connecting and its "starting" goes on its way to the main thread.
    h.queue("app.velmora.bar.remote-relay")->runAll();
    main.runAll();
    EXPECT_EQ(h.status(), BarRemoteStatus::checking()) << statusValue(h.status()).dump();

    // The service's answer (none: the computer is offline) lets hosting start afresh.
    h.t.dispatch.runUntilIdle();
    EXPECT_TRUE(signedOut.has_value());
    h.startIfReady();
    EXPECT_EQ(h.status(), BarRemoteStatus::starting()) << statusValue(h.status()).dump();
    EXPECT_NE(h.recordedRuntime(), first) << "hosting did not start again";
    EXPECT_GT(h.recordedRuntime(), 0);
}

}  // namespace
}  // namespace velmora
