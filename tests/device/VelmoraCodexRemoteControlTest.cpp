#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "support/ChatTestSupport.hpp"
#include "support/FakeTavik.hpp"
#include "device/VelmoraCodexRemoteControl.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::CodexHome;
using testing::kFakeCodex;
using testing::runIdentifier;
using testing::TestPlatform;

struct Answer {
    DeviceReply reply;
    std::thread::id thread;
};

const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";

struct RemoteControlTest : ::testing::Test {
    TestPlatform t;
    CodexHome codex{t};
    VelmoraCodexRemoteControl control{t.platform, [] { return std::optional<std::string>(kFakeCodex); },
                                      [] { return std::optional<std::string>(kFakeClaude); }};

    // The fake Claude Code's scenario, in ~/.claude.
    void claudeScenario(const std::string& name) {
        std::filesystem::create_directories(t.homePath() + "/.claude");
        testing::writeFile(t.homePath() + "/.claude/fake-scenario", name + "\n");
    }
    // Every fake Claude Code launched so far has ended.
    bool noClaudeLeft() {
        std::string path = t.homePath() + "/.claude/fake-transcript.jsonl";
        if (!std::filesystem::exists(path)) return true;
        std::string text = testing::readFile(path);
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            json entry = json::parse(text.substr(start, end - start));
            if (entry.contains("launch") && !testing::processGone(entry["launch"]["pid"].get<pid_t>())) return false;
            start = end + 1;
        }
        return true;
    }

    // Handles the request and waits for its one completion.
    Answer call(const std::string& method, const json& params) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        bool owned = control.handle(method, params, [answered, calls](DeviceReply reply) {
            if (calls->fetch_add(1) == 0) answered->set_value({std::move(reply), std::this_thread::get_id()});
        });
        EXPECT_TRUE(owned) << method;
        auto future = answered->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << method;
        return future.get();
    }

    void TearDown() override {
        control.stop();
        EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); }));
        EXPECT_TRUE(testing::waitUntil([&] { return noClaudeLeft(); }));
    }
};

TEST_F(RemoteControlTest, RunsChatRequestsOnAWorkerQueueAndWrapsTheirReplies) {
    codex.scenario("normal");
    Answer started = call("device.chatgpt.start", {{"runId", runIdentifier('a')}, {"prompt", "hi"}});
    EXPECT_NE(started.thread, std::this_thread::get_id());
    EXPECT_EQ(deviceReplyEnvelope(7, started.reply),
              (json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"state", "running"}, {"text", ""}}}}));

    json result;
    EXPECT_TRUE(testing::waitUntil([&] {
        result = call("device.chatgpt.read", {{"runId", runIdentifier('a')}}).reply.result;
        return result["state"] != "running";
    }));
    EXPECT_EQ(result["text"], "Hello, world");

    // A request without parameters runs with an empty object.
    Answer missing = call("device.chatgpt.read", json());
    ASSERT_TRUE(missing.reply.error);
    const json ids[] = {json(12), json("req-1"), json({{"nested", {1, "two"}}}), json(1.5), json()};
    for (const auto& id : ids) {
        EXPECT_EQ(deviceReplyEnvelope(id, missing.reply),
                  (json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "Reply not found."}}}}));
    }
    EXPECT_EQ(call("device.codex.status", json::object()).reply.result["label"], "Velmora Zovovud required");
    EXPECT_EQ(call("device.codex.switch", {{"enabled", true}}).reply.error->message,
              "Install Velmora Zovovud on this computer first.");
}

TEST_F(RemoteControlTest, AnswersClaudeSubscriptionRequestsAndStopsTheirClaudeCode) {
    claudeScenario("normal");
    EXPECT_EQ(call("device.claudeSubscription.status", json::object()).reply.result["state"], "ready");
    Answer started = call("device.claudeSubscription.start", {{"runId", runIdentifier('a')}, {"prompt", "hi"}});
    EXPECT_NE(started.thread, std::this_thread::get_id());
    EXPECT_EQ(started.reply.result, (json{{"state", "running"}, {"text", ""}}));
    json result;
    EXPECT_TRUE(testing::waitUntil([&] {
        result = call("device.claudeSubscription.read", {{"runId", runIdentifier('a')}}).reply.result;
        return result["state"] != "running";
    }));
    EXPECT_EQ(result["text"], "Hello,\nworld");
    EXPECT_EQ(result["source"], "subscription:claude");

    claudeScenario("hang");
    call("device.claudeSubscription.start", {{"runId", runIdentifier('b')}, {"prompt", "hi"}});
    EXPECT_TRUE(testing::waitUntil([&] {
        return call("device.claudeSubscription.read", {{"runId", runIdentifier('b')}}).reply.result["text"] == "Thinking";
    }));
    control.stop();
    EXPECT_TRUE(testing::waitUntil([&] { return noClaudeLeft(); }));
    EXPECT_EQ(call("device.claudeSubscription.cancel", {{"runId", runIdentifier('b')}}).reply.error->message,
              "This computer connection has ended.");
}

// The program's own key is a placeholder, so a bundle signed with any other key never runs.
TEST_F(RemoteControlTest, TavikRequestsReachTheTavikEngineWhichStopsWithTheDispatcher) {
    testing::TavikHome tavik{t.homePath()};
    testing::makeTavikBundle(t.homePath() + "/Applications/Tavik.app", "0.2.0", generateEd25519KeyPair().privateKey);
    Answer status = call("device.tavik.status", json::object());
    EXPECT_NE(status.thread, std::this_thread::get_id());
    EXPECT_EQ(status.reply.result["state"], "missing");
    EXPECT_EQ(call("device.tavik.read", {{"runId", runIdentifier('a')}}).reply.error->message,
              "This reply has expired. Send your message again.");
    Answer started = call("device.tavik.start", {{"runId", runIdentifier('a')}, {"prompt", "hi"}});
    EXPECT_EQ(started.reply.result["source"], "local:tavik");
    EXPECT_TRUE(testing::waitUntil([&] {
        return call("device.tavik.read", {{"runId", runIdentifier('a')}}).reply.result["state"] == "failed";
    }));
    EXPECT_TRUE(tavik.entries("launch").empty());

    control.stop();
    EXPECT_EQ(call("device.tavik.cancel", {{"runId", runIdentifier('a')}}).reply.error->message,
              "This computer connection has ended.");
}

TEST_F(RemoteControlTest, RefusesMethodsItDoesNotOwnAtOnce) {
    for (const char* method :
         {"device.tavik.delete", "device.tavik", "device.claudeSubscription.delete", "device.codex.tasks",
          "device.codex", "device.claude.tasks", "device.claude", "device.chatgpt.delete",
          "device.chatgpt", "device.chatgpt.start.now", "chat.send", ""}) {
        bool called = false;
        EXPECT_FALSE(control.handle(method, json::object(), [&](DeviceReply) { called = true; })) << method;
        EXPECT_FALSE(called) << method;
    }
}

// With the queues run by hand, requests stay in flight until the test runs them.
TEST(RemoteControlLimits, AnswersBusyPastTheLimitsAndTakesRequestsAgainOnceTheyFinish) {
    TestPlatform t;
    testing::ManualDispatch dispatch;
    Platform platform{dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config};
    VelmoraCodexRemoteControl control{platform, [] { return std::optional<std::string>(); }};
    struct Answered {
        std::string method;
        DeviceReply reply;
    };
    std::vector<Answered> answers;
    auto send = [&](const std::string& method) {
        EXPECT_TRUE(control.handle(method, json::object(), [&answers, method](DeviceReply reply) {
            answers.push_back({method, std::move(reply)});
        }));
    };
    auto busy = [](const Answered& a) {
        return a.reply.error && a.reply.error->domain == "VelmoraBarCodexControl" && a.reply.error->code == 1 &&
               a.reply.error->message == "This computer is busy. Try again in a moment.";
    };
    auto count = [&](auto predicate) { return std::count_if(answers.begin(), answers.end(), predicate); };

    // Requests that start a process: four at once.
    const int processLimit = VelmoraCodexRemoteControl::kMaxProcessRequests;
    for (const char* method : {"device.codex.status", "device.chatgpt.status", "device.codex.switch", "device.codex.status",
                               "device.codex.switch", "device.chatgpt.status", "device.claudeSubscription.status"}) {
        send(method);
    }
    // Others still fit under the overall bound.
    for (int i = processLimit; i < VelmoraCodexRemoteControl::kMaxRequestsInFlight; ++i) send("device.chatgpt.read");
    send("device.chatgpt.read");
    dispatch.serialQueue("app.velmora.bar.device-busy")->runAll();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), busy));
    EXPECT_EQ(answers[0].method, "device.codex.switch");
    EXPECT_EQ(answers[1].method, "device.chatgpt.status");
    EXPECT_EQ(answers[2].method, "device.claudeSubscription.status");
    EXPECT_EQ(answers[3].method, "device.chatgpt.read");

    dispatch.globalQueue().runAll();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(VelmoraCodexRemoteControl::kMaxRequestsInFlight + 4));
    EXPECT_EQ(count(busy), 4);
    EXPECT_EQ(count([](const Answered& a) { return a.method == "device.codex.status" && !a.reply.error; }), 2);

    // Finished requests make room again.
    answers.clear();
    for (int i = 0; i < processLimit; ++i) send("device.codex.status");
    dispatch.runUntilIdle();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(processLimit));
    EXPECT_EQ(count(busy), 0);

    // Codex tasks wait their turn on their own serial queue, a few at most.
    answers.clear();
    for (int i = 0; i <= VelmoraCodexRemoteControl::kMaxQueuedTasks; ++i) send("device.codex.task");
    dispatch.serialQueue("app.velmora.bar.device-busy")->runAll();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(busy(answers[0]));
    EXPECT_EQ(dispatch.serialQueue("app.velmora.bar.codex-task")->runAll(), VelmoraCodexRemoteControl::kMaxQueuedTasks);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(VelmoraCodexRemoteControl::kMaxQueuedTasks + 1));
    EXPECT_EQ(answers.back().reply.error->message, "Install Velmora Zovovud on this computer first.");
    send("device.codex.task");
    dispatch.runUntilIdle();
    EXPECT_EQ(count(busy), 1);
}

// A task is answered once it has started; it ends later on its bridge's own
// queue (a Codex task keeps its app-server until its turn ends, a Claude task
// waits behind the one running). It counts against the limit until then.
TEST(RemoteControlLimits, ATaskCountsUntilItEndsNotOnlyUntilItIsAnswered) {
    struct Case {
        const char* method;
        const char* kind;
        std::function<void(TestPlatform&)> prepare;
    };
    const Case cases[] = {
        {"device.codex.task", "codex",
         [](TestPlatform& t) {
             testing::writeFile(t.homePath() + "/.local/bin/codex-velmora",
                                "#!/bin/sh\necho 'Codex default: OpenAI'\n", true);
             testing::writeFile(t.homePath() + "/.codex/fake-task.json", json{{"turn", {{"finishAfter", 1}}}}.dump());
             t.environment.set("VELMORA_CODEX_BIN", std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_codex_task");
             t.environment.set("VELMORA_CODEX_NO_OPEN", "1");
             t.environment.unset("VELMORA_CODEX_WAIT_FOR_COMPLETION");
         }},
        {"device.claude.task", "claude",
         [](TestPlatform& t) {
             std::filesystem::create_directories(t.homePath() + "/tmp");
             t.environment.set("TMPDIR", t.homePath() + "/tmp");
             t.environment.set("VELMORA_CLAUDE_BIN", kFakeClaude);
             t.environment.set("VELMORA_CLAUDE_NO_OPEN", "1");
             t.environment.unset("VELMORA_CLAUDE_WAIT_FOR_COMPLETION");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        TestPlatform t;
        c.prepare(t);
        testing::ManualDispatch dispatch;
        Platform platform{dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                          t.webSockets, t.platform.config};
        VelmoraCodexRemoteControl control{platform};
        std::vector<DeviceReply> answers;
        auto send = [&] {
            EXPECT_TRUE(control.handle(c.method, {{"text", "Build my site"}},
                                       [&answers](DeviceReply reply) { answers.push_back(std::move(reply)); }));
        };
        auto& tasks = *dispatch.serialQueue(std::string("app.velmora.bar.") + c.kind + "-task");
        // Made with the bridge, which the Claude kind makes on first use.
        auto completions = [&] {
            return dispatch.serialQueue(std::string("app.velmora.bar.") + c.kind + "-task-completion")->runAll();
        };

        for (int i = 0; i < VelmoraCodexRemoteControl::kMaxQueuedTasks; ++i) send();
        tasks.runAll();
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(VelmoraCodexRemoteControl::kMaxQueuedTasks));
        for (const auto& answer : answers) {
            ASSERT_FALSE(answer.error) << answer.error->message;
            EXPECT_EQ(answer.result["status"], "working");
        }
        send();
        dispatch.serialQueue("app.velmora.bar.device-busy")->runAll();
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(VelmoraCodexRemoteControl::kMaxQueuedTasks + 1));
        ASSERT_TRUE(answers.back().error);
        EXPECT_EQ(answers.back().error->message, "This computer is busy. Try again in a moment.");

        // The tasks end, and make room.
        completions();
        send();
        tasks.runAll();
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(VelmoraCodexRemoteControl::kMaxQueuedTasks + 2));
        EXPECT_FALSE(answers.back().error);
        control.stop();
        completions();
    }
}

TEST(DeviceRequests, ParsesPayloadsAndCutsErrorMessages) {
    auto request = parseDeviceRequest(R"({"jsonrpc":"2.0","id":{"n":1},"method":"device.chatgpt.read","params":[1]})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, (json{{"n", 1}}));
    EXPECT_EQ(request->method, "device.chatgpt.read");
    EXPECT_EQ(request->params, json::object());
    EXPECT_EQ(parseDeviceRequest(R"({"id":null,"method":"m"})")->id, json());
    for (const char* payload : {"not json", "[1]", R"({"method":"m"})", R"({"id":1,"method":5})", R"({"id":1})"}) {
        EXPECT_FALSE(parseDeviceRequest(payload)) << payload;
    }

    std::string message;
    for (int i = 0; i < 320; ++i) message += "é";
    json envelope = deviceReplyEnvelope("x", DeviceReply::failure(Error("VelmoraChatGPTSubscription", 1, message)));
    EXPECT_EQ(envelope["error"]["message"], message.substr(0, 600));
    EXPECT_EQ(envelope["error"]["code"], -32000);
}

}  // namespace
}  // namespace velmora
