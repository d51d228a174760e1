#include <gtest/gtest.h>

#include "handoff/CodexAppServerClient.hpp"
#include "handoff/HandoffTestSupport.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::HandoffPlatform;
using testing::kFakeCodexTask;
using Seconds = std::chrono::duration<double>;

struct ClientTest : ::testing::Test {
    HandoffPlatform h;
    std::unique_ptr<CodexAppServerClient> client;

    CodexAppServerClient& start(const json& config = json::object()) {
        h.configure(config);
        client = std::make_unique<CodexAppServerClient>(h.platform, kFakeCodexTask);
        return *client;
    }
    void TearDown() override {
        if (client) client->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }));
    }
};

TEST_F(ClientTest, SpeaksLineFramedRequestsAndAnswersServerRequests) {
    auto& codex = start({{"results", {{"test/text", "text"}, {"test/missing", nullptr}}},
                         {"errors", {{"test/error", "Thread is busy"}, {"test/number", 42}, {"test/null", nullptr}}},
                         {"replies",
                          {{"test/error-text", {{"error", "text"}, {"result", {{"ok", true}}}}},
                           {"test/error-null", {{"error", nullptr}}}}},
                         {"stringIds", {"test/string-id"}},
                         {"serverRequests",
                          {"item/tool/requestUserInput", "item/commandExecution/requestApproval", "item/tool/call",
                           "mcpServer/elicitation/REQUESTAPPROVAL", "x/UserInput", "applyPatchApproval",
                           "execCommandApproval", "item/permissions/requestApproval", "mcpServer/elicitation/request",
                           "item/fileChange/requestApproval"}}});
    EXPECT_EQ(codex.request("initialize", {{"clientInfo", {{"name", "n"}}}}, Seconds(20)),
              (json{{"userAgent", "fake_codex_task/1.0"}}));
    // A non-object or missing result is an empty object.
    EXPECT_EQ(codex.request("test/text", json::object(), Seconds(20)), json::object());
    EXPECT_EQ(codex.request("test/missing", json::object(), Seconds(20)), json::object());
    EXPECT_EQ(errorMessage([&] { codex.request("test/error", json::object(), Seconds(20)); }), "Thread is busy");
    EXPECT_EQ(errorMessage([&] { codex.request("test/number", json::object(), Seconds(20)); }), "42");
    EXPECT_EQ(errorMessage([&] { codex.request("test/null", json::object(), Seconds(20)); }), "Codex request failed.");
    // Only an "error" object fails a reply; another "error" value is read past.
    EXPECT_EQ(codex.request("test/error-text", json::object(), Seconds(20)), (json{{"ok", true}}));
    EXPECT_EQ(codex.request("test/error-null", json::object(), Seconds(20)), json::object());
    // A reply under a string id answers nothing.
    EXPECT_EQ(errorMessage([&] { codex.request("test/string-id", json::object(), Seconds(0.3)); }),
              "Codex did not answer test/string-id in time.");
    codex.send({{"method", "initialized"}, {"params", json::object()}});

    std::vector<json> requests = h.received("initialize");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (json{{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "n"}}}}}}));
    // Sent without a reply: it shows in the transcript once the fake has read it.
    ASSERT_TRUE(testing::waitUntil([&] { return h.received("initialized").size() == 1; }));
    EXPECT_EQ(h.received("initialized")[0], (json{{"method", "initialized"}, {"params", json::object()}}));
    json launch = h.launches().at(0);
    EXPECT_EQ(launch["arguments"], (json{"app-server", "--stdio"}));
    EXPECT_NE(launch["environment"]["PATH"].get<std::string>().find(h.t.homePath() + "/.local/bin"), std::string::npos);

    std::map<std::string, json> answers;
    ASSERT_TRUE(testing::waitUntil([&] {
        answers.clear();
        for (const auto& entry : h.transcript()) {
            if (!entry.contains("received") || !entry["received"].is_object()) continue;
            const json& message = entry["received"];
            if (!message.contains("method") && message["id"].is_string()) answers[message["id"]] = message;
        }
        return answers.size() == 10;
    }));
    json unsupported = {{"code", -32601}, {"message", "Unsupported Velmora Zovovud request"}};
    EXPECT_EQ(answers["sr-1"], (json{{"id", "sr-1"}, {"result", {{"answers", json::object()}}}}));
    EXPECT_EQ(answers["sr-2"], (json{{"id", "sr-2"}, {"result", {{"decision", "decline"}}}}));
    EXPECT_EQ(answers["sr-3"], (json{{"id", "sr-3"}, {"error", unsupported}}));
    EXPECT_EQ(answers["sr-4"], (json{{"id", "sr-4"}, {"result", {{"decision", "decline"}}}}));
    EXPECT_EQ(answers["sr-5"], (json{{"id", "sr-5"}, {"result", {{"answers", json::object()}}}}));
    // Each method answered in its own shape: the older approvals take "denied"
    // with a reason, a permissions request needs "permissions", an elicitation an "action".
    json denied = {{"decision", {{"denied", {{"rejection", "Not approved by Velmora Zovovud."}}}}}};
    EXPECT_EQ(answers["sr-6"], (json{{"id", "sr-6"}, {"result", denied}}));
    EXPECT_EQ(answers["sr-7"], (json{{"id", "sr-7"}, {"result", denied}}));
    EXPECT_EQ(answers["sr-8"],
              (json{{"id", "sr-8"}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));
    EXPECT_EQ(answers["sr-9"], (json{{"id", "sr-9"}, {"result", {{"action", "decline"}}}}));
    EXPECT_EQ(answers["sr-10"], (json{{"id", "sr-10"}, {"result", {{"decision", "decline"}}}}));
}

TEST_F(ClientTest, AnEndedProcessFailsWithItsLastStandardErrorText) {
    // 5,000 characters: only the last 4,000 are kept, and the message is cut to 600.
    std::string words = std::string(1000, 'a') + std::string(3999, 'b') + "c";
    auto& codex = start({{"die", {{"test/die", words}, {"test/quiet", ""}}}});
    EXPECT_EQ(errorMessage([&] { codex.request("test/die", json::object(), Seconds(30)); }), std::string(600, 'b'));
    EXPECT_FALSE(codex.isRunning());
    EXPECT_EQ(errorMessage([&] { codex.request("thread/read", json::object(), Seconds(30)); }), std::string(600, 'b'));

    client.reset();
    auto& quiet = start({{"die", {{"test/quiet", ""}}}});
    EXPECT_EQ(errorMessage([&] { quiet.request("test/quiet", json::object(), Seconds(30)); }),
              "Codex closed unexpectedly.");
}

TEST_F(ClientTest, ReadsTurnsFromTheirListAndFromAnOlderCodexWithThreadRead) {
    struct Case {
        json config;
        bool listed;
    } cases[] = {{json::object(), true}, {{{"errors", {{"thread/turns/list", "unknown variant `thread/turns/list`"}}}}, false}};
    for (const auto& c : cases) {
        client.reset();
        std::size_t listedBefore = h.received("thread/turns/list").size(), readBefore = h.received("thread/read").size();
        auto& codex = start(c.config);
        std::string threadID = codex.request("thread/start", json::object(), Seconds(20))["thread"]["id"];
        std::set<std::string> turns;
        for (const char* text : {"one", "two"}) {
            turns.insert(codex.request("turn/start", {{"threadId", threadID}, {"input", {{{"type", "text"}, {"text", text}}}}},
                                       Seconds(20))["turn"]["id"].get<std::string>());
        }
        EXPECT_EQ(codex.turnIDs(threadID), turns);
        EXPECT_EQ(codex.turnIDs(threadID), turns);
        auto lists = h.received("thread/turns/list");
        auto reads = h.received("thread/read");
        lists.erase(lists.begin(), lists.begin() + static_cast<long>(listedBefore));
        reads.erase(reads.begin(), reads.begin() + static_cast<long>(readBefore));
        if (c.listed) {
            ASSERT_EQ(lists.size(), 2u);
            EXPECT_EQ(lists[0]["params"], (json{{"threadId", threadID}, {"itemsView", "full"}, {"sortDirection", "desc"}, {"limit", 50}}));
            EXPECT_TRUE(reads.empty());
        } else {
            // Refused once, then not asked again.
            EXPECT_EQ(lists.size(), 1u);
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads[0]["params"], (json{{"threadId", threadID}, {"includeTurns", true}}));
        }
    }
}

TEST_F(ClientTest, FindsTheTurnsOfAThreadAndWaitsForTheUsersPrompt) {
    auto& codex = start({{"turn", {{"readableAfter", 3}}}});
    json thread = codex.request("thread/start", json::object(), Seconds(20));
    std::string threadID = thread["thread"]["id"];
    EXPECT_EQ(codex.turnIDs(threadID), std::set<std::string>());
    std::string turnID = codex.request("turn/start", {{"threadId", threadID}, {"input", {{{"type", "text"}, {"text", "hi"}}}}},
                                       Seconds(20))["turn"]["id"];
    EXPECT_EQ(codex.turnIDs(threadID), std::set<std::string>{turnID});
    auto before = h.clock.monotonicNow();
    EXPECT_TRUE(codex.waitForReadableTurn(threadID, turnID, Seconds(10)));
    // Two more reads after turnIDs', 0.2 s apart.
    EXPECT_EQ(h.clock.monotonicNow() - before, std::chrono::milliseconds(200));

    // A prompt that never shows: false once the ten seconds have passed.
    std::string hidden = codex.request("turn/start", {{"threadId", threadID}, {"input", {{{"type", "text"}, {"text", "x"}}}}},
                                       Seconds(20))["turn"]["id"];
    json state = h.state();
    for (auto& turn : state["threads"][threadID]["turns"]) {
        if (turn["id"] == hidden) turn["pending"]["readableAfter"] = -1;
    }
    h.setState(state);
    before = h.clock.monotonicNow();
    EXPECT_FALSE(codex.waitForReadableTurn(threadID, hidden, Seconds(10)));
    EXPECT_GE(h.clock.monotonicNow() - before, std::chrono::seconds(10));
    EXPECT_LT(h.clock.monotonicNow() - before, std::chrono::milliseconds(10300));
}

TEST_F(ClientTest, TheReadableWaitEndsWhenTheProcessDies) {
    auto& codex = start({{"dieOnRead", 2}});
    std::string threadID = codex.request("thread/start", json::object(), Seconds(20))["thread"]["id"];
    auto before = h.clock.monotonicNow();
    EXPECT_FALSE(codex.waitForReadableTurn(threadID, "turn_9", Seconds(10)));
    EXPECT_LT(h.clock.monotonicNow() - before, std::chrono::seconds(10));
}

TEST_F(ClientTest, PicksTheLatestNewRunningTurnAndKeepsTheEarlierOneOfATie) {
    h.seedThread("thr_a", json::array({
        {{"id", "old"}, {"status", "inProgress"}, {"startedAt", 50}},
        {{"id", "five"}, {"status", "In_Progress"}, {"startedAt", 5}},
        {{"id", "nine-first"}, {"status", "in-progress"}, {"startedAt", 9}},
        {{"id", "nine-second"}, {"status", "RUNNING"}, {"startedAt", 9}},
        {{"id", "failed"}, {"status", "failed"}, {"startedAt", 99}},
        {{"id", "  "}, {"status", "working"}, {"startedAt", 99}},
    }));
    h.seedThread("thr_b", json::array({
        {{"id", "created"}, {"status", "completed"}, {"createdAt", 3}},
        {{"id", "untimed"}, {"status", "working"}},
    }));
    auto& codex = start();
    EXPECT_EQ(codex.waitForRunningTurn("thr_a", {"old"}, "old", Seconds(10)), "nine-first");
    EXPECT_EQ(codex.waitForRunningTurn("thr_b", {}, "x", Seconds(10)), "created");
}

TEST_F(ClientTest, AfterTheDeadlineFallsBackToTheOriginalTurnWhileItRuns) {
    h.seedThread("thr_a", json::array({{{"id", "mine"}, {"status", "inProgress"}}}));
    h.seedThread("thr_b", json::array({{{"id", "mine"}, {"status", "completed"}}}));
    auto& codex = start();
    auto before = h.clock.monotonicNow();
    EXPECT_EQ(codex.waitForRunningTurn("thr_a", {"mine"}, "mine", Seconds(10)), "mine");
    EXPECT_GE(h.clock.monotonicNow() - before, std::chrono::seconds(10));
    EXPECT_EQ(errorMessage([&] { codex.waitForRunningTurn("thr_b", {"mine"}, "mine", Seconds(10)); }),
              "Codex switched to Stop, but its visible running turn was not persisted.");
    EXPECT_EQ(errorMessage([&] { codex.waitForRunningTurn("thr_none", {}, "mine", Seconds(10)); }),
              "no thread found with id thr_none");
}

TEST_F(ClientTest, PollsATurnUntilItEnds) {
    json phases = json::array({
        {{"type", "agentMessage"}, {"phase", "commentary"}, {"text", "Looking around"}},
        {{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "  Built the page.  "}},
        {{"type", "agentMessage"}, {"text", "A later remark"}},
    });
    h.seedThread("thr_a", json::array({
        {{"id", "done"}, {"status", "inProgress"}, {"items", json::array()},
         {"pending", {{"finishAfter", 3}, {"status", "completed"}, {"items", phases}}}},
        {{"id", "stopped"}, {"status", "Canceled"}, {"items", {{{"type", "agentMessage"}, {"text", "Half"}}}},
         {"error", {{"message", " Stopped by the member "}}}},
        {{"id", "broken"}, {"status", "FAILED"}},
        {{"id", "endless"}, {"status", "inProgress"}},
    }));
    auto& codex = start();
    auto before = h.clock.monotonicNow();
    EXPECT_EQ(codex.waitForTurnByPolling("thr_a", "done", Seconds(1800)),
              (CodexTurnCompletion{"completed", "Built the page.", ""}));
    EXPECT_EQ(h.clock.monotonicNow() - before, std::chrono::seconds(2));
    EXPECT_EQ(codex.waitForTurnByPolling("thr_a", "stopped", Seconds(1800)),
              (CodexTurnCompletion{"canceled", "Half", "Stopped by the member"}));
    EXPECT_EQ(codex.waitForTurnByPolling("thr_a", "broken", Seconds(1800)), (CodexTurnCompletion{"failed", "", ""}));
    // The notifications of the finished turn were kept too.
    ASSERT_TRUE(testing::waitUntil([&] { return codex.notifiedCompletion("done").has_value(); }));
    EXPECT_EQ(*codex.notifiedCompletion("done"), (CodexTurnCompletion{"completed", "A later remark", ""}));

    before = h.clock.monotonicNow();
    EXPECT_EQ(errorMessage([&] { codex.waitForTurnByPolling("thr_a", "endless", Seconds(1800)); }),
              "The visible Codex task is still running. Open Codex to continue watching it.");
    EXPECT_GE(h.clock.monotonicNow() - before, std::chrono::seconds(1800));
    EXPECT_LT(h.clock.monotonicNow() - before, std::chrono::seconds(1802));
}

TEST(CodexTurnReading, FinalMessageAndTurnShapes) {
    using C = CodexAppServerClient;
    const std::pair<json, std::string> finals[] = {
        {json::object(), ""},
        {{{"items", "none"}}, ""},
        {{{"items", {{{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", " "}},
                     {{"type", "agentMessage"}, {"text", "earlier"}}}}},
         "earlier"},
        {{{"items", {{{"type", "agentMessage"}, {"text", "earlier"}},
                     {{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", " "}}}}},
         ""},
        {{{"items", {{{"type", " agentMessage "}, {"text", "trimmed type"}}, {{"type", "reasoning"}, {"text", "no"}}}}},
         "trimmed type"},
        {{{"items", {{{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "answer"}},
                     {{"type", "agentMessage"}, {"phase", "commentary"}, {"text", "after"}}}}},
         "answer"},
    };
    for (const auto& [turn, expected] : finals) EXPECT_EQ(C::finalMessage(turn), expected) << turn.dump();

    EXPECT_TRUE(C::turns({{"thread", {{"turns", {{{"id", "a"}}, 5}}}}}).empty());
    EXPECT_EQ(C::turns({{"thread", {{"turns", {{{"id", "a"}}}}}}}).size(), 1u);
    EXPECT_EQ(C::turnError({{"error", "text"}}), "");
    EXPECT_EQ(C::turnError({{"error", {{"message", 7}}}}), "7");
    EXPECT_TRUE(C::responseContainsReadableTurn(
        {{"thread", {{"turns", {{{"id", " t "}, {"items", {{{"type", " userMessage"}}}}}}}}}}, "t"));
    EXPECT_FALSE(C::responseContainsReadableTurn(
        {{"thread", {{"turns", {{{"id", "t"}, {"items", {{{"type", "agentMessage"}}}}}}}}}}, "t"));
}

}  // namespace
}  // namespace velmora
