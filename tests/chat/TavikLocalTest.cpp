#include <gtest/gtest.h>

#include <future>

#include "support/ChatTestSupport.hpp"
#include "support/FakeTavik.hpp"
#include "chat/TavikWorkerClient.hpp"
#include "chat/VelmoraTavikLocal.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::runIdentifier;
using testing::TavikHome;
using testing::TestPlatform;

constexpr const char* kBusy = "Your computer is answering another message. Try again when it finishes.";
constexpr const char* kUnavailable = "Tavik is unavailable or taking too long. Open Tavik on your computer and try again.";
constexpr const char* kModel = "tavik-small-1";

// The real engine, with its real installation lookup, against a fake Tavik
// bundle in the temporary HOME signed with a key of the test's own.
struct TavikLocalTest : ::testing::Test {
    TestPlatform t;
    TavikHome tavik{t.homePath()};
    Ed25519KeyPair keys = generateEd25519KeyPair();
    std::shared_ptr<VelmoraTavikLocal> engine = VelmoraTavikLocal::create(
        t.platform,
        VelmoraTavikLocal::installedExecutable(t.platform, std::make_shared<Ed25519CodeSignature>(keys.publicKey)));

    void SetUp() override { testing::makeTavikBundle(t.homePath() + "/Applications/Tavik.app", "0.2.0", keys.privateKey); }

    // Jobs use the platform, which goes with the fixture: none may outlive the test.
    void TearDown() override {
        engine->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); })) << "a job outlived stop";
        EXPECT_TRUE(testing::waitUntil([&] { return tavik.nothingRunning(); })) << "a worker outlived stop";
    }

    // A new engine, so the next worker starts with the scenario now set.
    void renew() {
        engine->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); }));
        engine = VelmoraTavikLocal::create(
            t.platform,
            VelmoraTavikLocal::installedExecutable(t.platform, std::make_shared<Ed25519CodeSignature>(keys.publicKey)));
    }

    json start(char tag, const std::string& prompt = "{\"conversation\":[]}") {
        return testing::startRun(*engine, tag, prompt);
    }
    json read(char tag) { return testing::readRun(*engine, tag); }
    json cancel(char tag) { return testing::cancelRun(*engine, tag); }
    json finished(char tag) { return testing::finishedRun(*engine, tag); }
    std::size_t launches() const { return tavik.entries("launch").size(); }
    std::size_t received(const std::string& action) const {
        std::size_t count = 0;
        for (const auto& entry : tavik.entries("received")) count += entry.value("action", "") == action ? 1 : 0;
        return count;
    }
};

TEST_F(TavikLocalTest, StatusAnswersTheWorkersOwnResultWithOneModelAndKeepsTheWorker) {
    json status = engine->perform("status", json::object());
    EXPECT_EQ(status, (json{{"protocol", 1},
                            {"ready", true},
                            {"model", kModel},
                            {"version", "0.2.0"},
                            {"models", json::array({{{"id", kModel}, {"label", "Tavik on this computer"}, {"isDefault", true}}})}}));
    EXPECT_EQ(engine->perform("status", json::object())["ready"], true);

    auto started = tavik.entries("launch");
    ASSERT_EQ(started.size(), 1u) << "one worker serves every request";
    EXPECT_EQ(started[0]["arguments"], json::array({"--velmora-worker"}));
    for (const auto& [name, value] : started[0]["environment"].items()) {
        EXPECT_TRUE(name == "HOME" || name == "PATH" || name == "TMPDIR" || name == "USER" || name == "LOGNAME" ||
                    name == "LANG") << name;
    }
    EXPECT_EQ(started[0]["environment"]["HOME"], t.homePath());
    auto requests = tavik.entries("received");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (json{{"id", 1}, {"action", "status"}}));
    EXPECT_EQ(requests[1], (json{{"id", 2}, {"action", "status"}}));
}

TEST_F(TavikLocalTest, StatusOfAWorkerNotReadyOrOfAnotherProtocol) {
    tavik.scenario("not-ready");
    json status = engine->perform("status", json::object());
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["models"], json::array());
    EXPECT_EQ(status["detail"], "Downloading the model.");

    tavik.scenario("protocol2");
    renew();
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }), "Update Tavik to connect this computer.");
}

TEST_F(TavikLocalTest, WithoutTavikStatusSaysMissingAndARunFails) {
    std::filesystem::remove_all(t.homePath() + "/Applications/Tavik.app/Contents/_CodeSignature");
    EXPECT_EQ(engine->perform("status", json::object()),
              (json{{"state", "missing"},
                    {"ready", false},
                    {"models", json::array()},
                    {"detail", "Install Tavik 0.2.0 or later on your computer, then finish its setup."}}));
    start('a');
    EXPECT_EQ(finished('a')["error"], "Install Tavik 0.2.0 or later on this computer, then open it to set up your AI.");
    EXPECT_EQ(launches(), 0u) << "an unsigned bundle never runs";
}

TEST_F(TavikLocalTest, ARunCompletesOnTheSharedWorkerWhichOutlivesIt) {
    std::string prompt(6000, 'x');
    EXPECT_EQ(start('a', prompt),
              (json{{"state", "running"}, {"text", ""}, {"source", "local:tavik"}, {"velmoraInferenceCredits", 0}}));
    EXPECT_EQ(finished('a'), (json{{"state", "completed"},
                                   {"text", "Hello, you said 6000 bytes."},
                                   {"error", ""},
                                   {"model", kModel},
                                   {"source", "local:tavik"},
                                   {"velmoraInferenceCredits", 0}}));
    start('b');
    EXPECT_EQ(finished('b')["state"], "completed");
    EXPECT_EQ(launches(), 1u);
    EXPECT_FALSE(tavik.nothingRunning()) << "the worker lives across runs";
    auto chats = tavik.entries("received");
    ASSERT_GE(chats.size(), 2u);
    EXPECT_EQ(chats[1], (json{{"id", 2}, {"action", "chat"}, {"prompt", prompt}}));
    EXPECT_EQ(cancel('a')["state"], "completed") << "a finished run keeps its state";
    EXPECT_FALSE(tavik.nothingRunning()) << "cancelling a finished run leaves the worker";
}

TEST_F(TavikLocalTest, StreamedPiecesReachTheRunInOrderAndCancelEndsTheWorker) {
    tavik.scenario("deltas");
    start('a');
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "p" + std::to_string(i) + " ";
    json snapshot;
    EXPECT_TRUE(testing::waitUntil([&] {
        snapshot = read('a');
        return snapshot["text"] == expected;
    }, 60)) << snapshot;
    EXPECT_EQ(snapshot["state"], "running");
    EXPECT_EQ(errorMessage([&] { start('b'); }), kBusy);

    EXPECT_EQ(cancel('a')["state"], "cancelled");
    EXPECT_TRUE(testing::waitUntil([&] { return tavik.nothingRunning(); })) << "cancel of a running run stops the worker";
    EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); }));
    EXPECT_EQ(read('a')["state"], "cancelled");
}

TEST_F(TavikLocalTest, RunFailuresCarryTheirMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"not-ready", "Open Tavik on your computer and finish setting up your AI."},
        {"model-mismatch", "Tavik could not verify this reply. Open Tavik and try again."},
        {"error", "Tavik ran out of memory."},
        {"non-object", "Update Tavik and try again."},
        {"overflow", kUnavailable},
        {"exit", kUnavailable},
        {"deaf", "Tavik disconnected. Open Tavik and try again."},
    };
    char tag = 'a';
    for (const auto& [scenario, message] : cases) {
        SCOPED_TRACE(scenario);
        tavik.scenario(scenario);
        renew();
        start(tag);
        json snapshot = finished(tag);
        EXPECT_EQ(snapshot["state"], "failed");
        EXPECT_EQ(snapshot["error"], message);
        ++tag;
    }
}

TEST_F(TavikLocalTest, AStatusAndAChatOverlapOnTheWorker) {
    tavik.scenario("slow");
    start('a');
    EXPECT_TRUE(testing::waitUntil([&] { return received("chat") == 1; }));
    EXPECT_EQ(engine->perform("status", json::object())["ready"], true);
    json snapshot = finished('a');
    EXPECT_EQ(snapshot["state"], "completed");
    EXPECT_EQ(snapshot["text"], "Slow reply.");
    EXPECT_EQ(launches(), 1u);
}

TEST_F(TavikLocalTest, AnEndedWorkerIsReplaced) {
    tavik.scenario("exit");
    start('a');
    EXPECT_EQ(finished('a')["error"], kUnavailable);
    tavik.scenario("normal");
    start('b');
    EXPECT_EQ(finished('b')["state"], "completed");
    EXPECT_EQ(launches(), 2u);
}

TEST_F(TavikLocalTest, StopEndsTheWorkerWithWhatItStarted) {
    testing::writeFile(tavik.folder() + "/fake-helper", "1\n");
    EXPECT_EQ(engine->perform("status", json::object())["ready"], true);
    ASSERT_EQ(tavik.entries("helper").size(), 1u);
    engine->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesStartedFor(t.homePath()).empty(); }, 60));
}

TEST_F(TavikLocalTest, AWorkerThatFloodsBetweenRequestsIsEndedAtOnce) {
    tavik.scenario("idle-flood");
    EXPECT_EQ(engine->perform("status", json::object())["ready"], true);
    EXPECT_TRUE(testing::waitUntil([&] { return tavik.nothingRunning(); }, 60)) << "no request was needed to end it";
    tavik.scenario("normal");
    EXPECT_EQ(engine->perform("status", json::object())["ready"], true);
    EXPECT_EQ(launches(), 2u);
}

// Complete lines never overflow the buffer, however many: a chat's streamed
// pieces are bounded in all, and the worker is ended once past the bound
// instead of keeping a core busy until the chat's four minutes are up.
TEST_F(TavikLocalTest, AWorkerFloodingPiecesIsEnded) {
    tavik.scenario("delta-flood");
    start('a');
    json snapshot = finished('a');
    EXPECT_EQ(snapshot["error"], kUnavailable);
    EXPECT_TRUE(testing::waitUntil([&] { return tavik.nothingRunning(); }, 60));
}

TEST(TavikWorkerClient, AStatusThatGetsNoReplyLeavesTheWorkerToTheChatItServes) {
    TestPlatform t;
    TavikHome tavik(t.homePath());
    tavik.scenario("busy");
    TavikWorkerClient client(t.processes, t.files);
    client.launch(testing::kFakeTavik, EnvironmentMap{{"HOME", t.homePath()}});
    auto chat = std::async(std::launch::async, [&] { return client.request("chat", "Hi", std::chrono::seconds(60)); });
    ASSERT_TRUE(testing::waitUntil([&] { return tavik.entries("received").size() == 1; }, 60));

    EXPECT_EQ(errorMessage([&] { client.request("status", std::nullopt, std::chrono::milliseconds(200)); }), kUnavailable);
    EXPECT_TRUE(client.usable());
    EXPECT_EQ(client.request("status", std::nullopt, std::chrono::seconds(60))["ready"], true);
    ASSERT_EQ(chat.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(chat.get()["text"], "Slow reply.");
    EXPECT_EQ(tavik.entries("launch").size(), 1u);
    client.stop();
    EXPECT_TRUE(testing::waitUntil([&] { return tavik.nothingRunning(); }, 60));
}

}  // namespace
}  // namespace velmora
