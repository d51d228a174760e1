#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "handoff/HandoffTestSupport.hpp"
#include "handoff/TaskStop.hpp"
#include "handoff/VelmoraCodexTaskBridge.hpp"
#include "platform/RunningTasks.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::kFakeCodexTask;

const std::string kSafety =
    "\n\nSafety boundary: do not make a purchase, send a message, delete user data, submit a form, book anything, or "
    "accept legal terms. If one of those final actions is required, prepare everything safely and tell the user "
    "exactly what remains for them to approve in Codex.\n\nUser request:\n";
const json kFinalAnswer = json::array({{{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "Done: site built."}}});

struct BridgeTest : ::testing::Test {
    testing::HandoffPlatform h;
    std::mutex mutex;
    std::vector<json> visibleStarts;
    // What the desktop app does when asked to start the visible turn.
    std::function<void()> desktop;
    std::unique_ptr<VelmoraCodexTaskBridge> bridge;

    void SetUp() override {
        h.t.environment.set("VELMORA_CODEX_BIN", kFakeCodexTask);
        h.t.environment.set("VELMORA_CODEX_NO_OPEN", "1");
        h.t.environment.set("VELMORA_CODEX_WAIT_FOR_COMPLETION", "1");
        h.t.environment.unset("VELMORA_VOICE_WORKSPACE");
        bridge = std::make_unique<VelmoraCodexTaskBridge>(
            h.platform, h.supportFile("codex-task.json"),
            [this](const std::string& marker, const std::string& bundle, std::chrono::duration<double> timeout) {
                {
                    std::lock_guard guard(mutex);
                    visibleStarts.push_back({marker, bundle, timeout.count()});
                }
                if (desktop) desktop();
            });
    }
    void TearDown() override {
        bridge.reset();
        EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }));
    }

    json stateFile() const { return json::parse(testing::readFile(h.supportFile("codex-task.json"))); }
    std::string workspace() const { return h.t.homePath() + "/Velmora Voice Workspace"; }
    // The prompt of the last turn started.
    std::string prompt() const { return h.received("turn/start").back()["params"]["input"][0]["text"]; }
    // The desktop app starts a newer turn in the (only) thread, finishing at its second read.
    void startsVisibleTurn(const json& items) {
        json state = h.state();
        for (auto& [id, thread] : state["threads"].items()) {
            thread["turns"].push_back({{"id", "turn_visible"}, {"status", "inProgress"}, {"startedAt", 1000},
                                       {"items", json::array()},
                                       {"pending", {{"finishAfter", 2}, {"status", "completed"}, {"items", items}}}});
        }
        h.setState(state);
    }
};

TEST_F(BridgeTest, RunsANativeTaskInTheAppServerToItsEnd) {
    h.configure({{"turn", {{"finishAfter", 3}, {"items", kFinalAnswer}}}});
    json params{{"text", "  Build a\tsite\n"},
                {"persona", "Nova"},
                {"agentId", "agent-7"},
                {"agentTitle", "Research"},
                {"agentInstructions", "Cite sources."},
                {"workflowId", "wf-1"},
                {"workflowStage", "draft"},
                {"requestId", "req-1"},
                {"intensity", "medium"},
                {"intelligenceSource", "native"},
                {"ignored", "x"}};
    json record = bridge->run(params);

    EXPECT_EQ(prompt(),
              "[Velmora Zovovud voice handoff]\nYou were summoned through Alexa as \"Nova\", the member's Research "
              "Agent (canonical Agent ID agent-7). Complete the user's task autonomously in this native Codex task, "
              "using the user's existing OpenAI subscription. Keep the final response concise and outcome-first so "
              "Alexa can read a short status, while leaving full work and details here in Codex.\n\nCanonical Agent "
              "instructions, subordinate to the safety boundary below: Cite sources.\n\nWorkflow provenance: wf-1, "
              "stage draft. Preserve this identity in the result.\n\nZovovud handoff receipt: req-1" +
                  kSafety + "Build a site");
    ASSERT_EQ(h.received("initialize").size(), 1u);
    EXPECT_EQ(h.received("initialize")[0]["params"],
              (json{{"clientInfo",
                     {{"name", "velmora_work"}, {"title", "Velmora Zovovud"}, {"version", VelmoraCodexTaskBridge::appVersion()}}}}));
    EXPECT_EQ(h.received("initialized").size(), 1u);
    EXPECT_EQ(h.received("thread/start")[0]["params"],
              (json{{"cwd", workspace()}, {"approvalPolicy", "never"}, {"sandbox", "workspace-write"},
                    {"personality", "friendly"}, {"serviceName", "velmora_work_alexa"}}));
    EXPECT_EQ(h.received("thread/name/set")[0]["params"],
              (json{{"threadId", "thr_1"}, {"name", "Alexa \u00B7 Nova \u00B7 Build a site"}}));
    json turnParams = h.received("turn/start")[0]["params"];
    turnParams.erase("input");
    EXPECT_EQ(turnParams, (json{{"threadId", "thr_1"}, {"cwd", workspace()}, {"approvalPolicy", "never"},
                                {"sandboxPolicy", {{"type", "workspaceWrite"}, {"writableRoots", {workspace()}}, {"networkAccess", true}}},
                                {"personality", "friendly"}}));
    EXPECT_EQ(testing::fileMode(workspace()), 0700u);

    // The simulated clock starts at 2027-01-15T08:00:00Z and moved on a second per poll.
    EXPECT_EQ(record["startedAt"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(record["completedAt"], "2027-01-15T08:00:01Z");
    record.erase("startedAt");
    record.erase("completedAt");
    EXPECT_EQ(record, (json{{"status", "completed"},
                            {"ownerInstanceId", taskProcessInstanceID()},
                            {"threadId", "thr_1"},
                            {"deepLink", "codex://threads/thr_1"},
                            {"persona", "Nova"},
                            {"command", "Build a site"},
                            {"intensity", "medium"},
                            {"intelligenceSource", "native"},
                            {"intelligenceLabel", "Your OpenAI subscription"},
                            {"requestId", "req-1"},
                            {"agentId", "agent-7"},
                            {"workflowId", "wf-1"},
                            {"workflowStage", "draft"},
                            {"turnId", "turn_2"},
                            {"executionOwner", "codex-app-server"},
                            {"result", "Done: site built."}}));
    json stored = stateFile();
    EXPECT_EQ(stored["status"], "completed");
    EXPECT_EQ(bridge->lastTask(), stored);
    EXPECT_EQ(testing::readFile(h.supportFile("codex-tasks/cmVxLTE.json")), testing::readFile(h.supportFile("codex-task.json")));
    EXPECT_EQ(testing::fileMode(h.supportFile("codex-tasks")), 0700u);
}

TEST_F(BridgeTest, APromptWithoutAgentOrWorkflowCarriesAFreshReceipt) {
    h.configure({{"turn", {{"finishAfter", 2}}}});
    json record = bridge->run({{"text", "Fix the bug"}, {"persona", "  "}});
    std::smatch receipt;
    std::string text = prompt();
    const std::string head =
        "[Velmora Zovovud voice handoff]\nYou were summoned through Alexa as \"Velmora\". Complete the user's task "
        "autonomously in this native Codex task, using the user's existing OpenAI subscription. Keep the final "
        "response concise and outcome-first so Alexa can read a short status, while leaving full work and details "
        "here in Codex.\n\n\n\n\n\nZovovud handoff receipt: velmora-handoff-";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}" +
                                                                      std::regex_replace(kSafety, std::regex(R"([.()])"), R"(\$&)") + "Fix the bug")));
    EXPECT_EQ(record["persona"], "Velmora");
    EXPECT_EQ(record["result"], "Velmora finished the task. Check Codex for the full work.");
    EXPECT_FALSE(record.contains("requestId"));
    EXPECT_FALSE(std::filesystem::exists(h.supportFile("codex-tasks")));
}

TEST_F(BridgeTest, TheServiceModelsCarryTheModelAndTheEffort) {
    h.configure({{"turn", {{"finishAfter", 2}, {"items", kFinalAnswer}}}});
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"XHigh", "extra-high", "xhigh"}, {"pro", "pro", "Pro"}, {"whatever", "high", "high"}};
    for (const auto& [intensity, recorded, effort] : cases) {
        json record = bridge->run({{"text", "Ship it"}, {"intensity", intensity}, {"intelligenceSource", "Velmora"}});
        EXPECT_EQ(record["intensity"], recorded);
        EXPECT_EQ(record["effort"], effort);
        EXPECT_EQ(record["intelligenceSource"], "velmora");
        EXPECT_EQ(record["intelligenceLabel"], "Velmora intelligence");
        json turn = h.received("turn/start").back()["params"];
        EXPECT_EQ(turn["model"], "velmora-auto");
        EXPECT_EQ(turn["effort"], effort);
        EXPECT_EQ(h.received("thread/start").back()["params"]["model"], "velmora-auto");
        EXPECT_NE(prompt().find("using Velmora intelligence. Keep"), std::string::npos);
    }
}

TEST_F(BridgeTest, ARetriedRequestReturnsItsRecordWithoutStartingCodex) {
    h.configure({{"turn", {{"finishAfter", 2}, {"items", kFinalAnswer}}}});
    json first = bridge->run({{"text", "Ship it"}, {"requestId", "alexa-1"}});
    EXPECT_EQ(bridge->run({{"text", "Something else"}, {"requestId", "alexa-1"}}), first);
    EXPECT_EQ(h.launches().size(), 1u);

    // A task an earlier run of the application left "working" is started anew.
    json left = first;
    left["status"] = "working";
    left["ownerInstanceId"] = "ANOTHER-RUN";
    testing::writeFile(h.supportFile("codex-tasks/YWxleGEtMQ.json"), left.dump());
    json again = bridge->run({{"text", "Ship it"}, {"requestId", "alexa-1"}});
    EXPECT_EQ(h.launches().size(), 2u);
    EXPECT_EQ(again["status"], "completed");
    EXPECT_EQ(again["threadId"], "thr_3");
}

TEST_F(BridgeTest, RefusesBeforeStartingCodex) {
    const std::string home = h.t.homePath();
    const std::tuple<json, std::string, std::string, std::string> cases[] = {
        {{{"text", " \n "}}, kFakeCodexTask, "", "Tell Velmora what Codex should build."},
        {{{"text", "x"}}, home + "/missing", "", "Codex is not installed on this computer. Install Codex, then try Alexa again."},
        {{{"text", "x"}}, kFakeCodexTask, home, "Choose a dedicated Velmora Voice Workspace instead of the whole computer."},
        {{{"text", "x"}}, kFakeCodexTask, home + "/sub/../", "Choose a dedicated Velmora Voice Workspace instead of the whole computer."},
        {{{"text", "x"}}, kFakeCodexTask, "/", "Choose a dedicated Velmora Voice Workspace instead of the whole computer."},
    };
    for (const auto& [params, executable, workspace, message] : cases) {
        h.t.environment.set("VELMORA_CODEX_BIN", executable);
        h.t.environment.set("VELMORA_VOICE_WORKSPACE", workspace);
        EXPECT_EQ(errorMessage([&] { bridge->run(params); }), message);
    }
    EXPECT_TRUE(h.launches().empty());
    EXPECT_FALSE(std::filesystem::exists(h.supportFile("codex-task.json")));
}

TEST_F(BridgeTest, ResumesTheGivenThreadOrStartsANewOneWhenItIsGone) {
    h.configure({{"turn", {{"finishAfter", 2}}}});
    h.seedThread("thr_saved", json::array());
    h.t.environment.set("VELMORA_VOICE_WORKSPACE", " " + h.t.homePath() + "/voice//work/ ");
    const std::string folder = h.t.homePath() + "/voice/work";
    json resumed = bridge->run({{"text", "Continue"}, {"threadId", "thr_saved"}, {"intelligenceSource", "velmora"}});
    EXPECT_EQ(resumed["threadId"], "thr_saved");
    EXPECT_EQ(h.received("thread/resume")[0]["params"],
              (json{{"threadId", "thr_saved"}, {"cwd", folder}, {"approvalPolicy", "never"},
                    {"sandbox", "workspace-write"}, {"serviceName", "velmora_work_alexa"}, {"model", "velmora-auto"}}));
    EXPECT_TRUE(h.received("thread/start").empty());
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    json fresh = bridge->run({{"text", "Continue"}, {"thread_id", "thr_gone"}});
    EXPECT_EQ(h.received("thread/resume").size(), 2u);
    EXPECT_EQ(h.received("thread/start").size(), 1u);
    EXPECT_NE(fresh["threadId"], "thr_gone");
    EXPECT_EQ(fresh["status"], "completed");
}

TEST_F(BridgeTest, FailuresAreRecordedInTheMembersWords) {
    const std::string allowance =
        "Your weekly Velmora allowance has been used. Your work is saved in Codex and the allowance resets Monday. "
        "Upgrade from your Velmora profile if you want to continue now.";
    struct Case {
        json config;
        std::string message;
        bool raised;
    };
    const Case cases[] = {
        {{{"results", {{"turn/start", {{"turn", {{"id", ""}}}}}}}}, "Codex did not create the voice handoff turn.", true},
        {{{"turn", {{"readableAfter", -1}}}}, "Codex created the task but did not persist the voice prompt.", true},
        {{{"die", {{"turn/start", "fatal: lost the thread, url: http://127.0.0.1:4100/v1/responses\n"}}}},
         "fatal: lost the thread", true},
        {{{"turn", {{"finishAfter", 2}, {"status", "failed"}}}}, "Codex ended the build with status failed.", false},
        {{{"turn", {{"finishAfter", 2}, {"status", "Interrupted"}, {"error", {{"message", "The WEEKLY Velmora allowance has been used"}}}}}},
         allowance, false},
        {{{"turn", {{"finishAfter", 2}, {"status", "failed"}, {"error", {{"message", "Rate limited, cf-ray: 77aa-AMS"}}}}}},
         "Rate limited", false},
        {{{"dieOnRead", 3}}, "codex crashed", false},
    };
    for (const auto& c : cases) {
        h.configure(c.config);
        json record;
        std::string raised = errorMessage([&] { record = bridge->run({{"text", "Ship it"}, {"requestId", "r"}}); });
        EXPECT_EQ(raised, c.raised ? c.message : "(no error)") << c.config.dump();
        json stored = stateFile();
        EXPECT_EQ(stored["status"], "failed") << c.config.dump();
        EXPECT_EQ(stored["error"], c.message) << c.config.dump();
        EXPECT_TRUE(stored.contains("failedAt"));
        EXPECT_EQ(bridge->lastTask()["error"], c.message);
        if (!c.raised) {
            EXPECT_EQ(record, stored);
        }
        // A failed request is not run again under its id.
        testing::writeFile(h.supportFile("codex-task.json"), "{}");
        std::filesystem::remove_all(h.supportFile("codex-tasks"));
    }

    // Without a thread nothing is recorded.
    std::filesystem::remove(h.supportFile("codex-task.json"));
    h.configure({{"results", {{"thread/start", {{"thread", {{"name", "x"}}}}}}}});
    EXPECT_EQ(errorMessage([&] { bridge->run({{"text", "Ship it"}}); }), "Codex did not return a task ID.");
    EXPECT_FALSE(std::filesystem::exists(h.supportFile("codex-task.json")));
}

TEST_F(BridgeTest, HandsTheTurnToTheVisibleCodexApp) {
    h.t.environment.unset("VELMORA_CODEX_NO_OPEN");
    h.t.applications.setLocation("com.openai.codex", "/usr/share/applications/codex.desktop");
    h.configure({{"turn", {{"finishAfter", -1}}}});
    // Our app-server has let go of the turn by the time the desktop app is asked.
    std::vector<bool> firstGone;
    auto askedAfterOursStopped = [&] {
        pid_t ours = h.launches().back()["pid"];
        firstGone.push_back(testing::waitUntilGone(ours));
    };
    desktop = [&] {
        askedAfterOursStopped();
        startsVisibleTurn(kFinalAnswer);
    };
    json record = bridge->run({{"text", "Ship it"}, {"requestId", "req-v"}});
    EXPECT_EQ(record["executionOwner"], "codex-desktop-visible");
    EXPECT_EQ(record["appServerTurnId"], "turn_2");
    EXPECT_EQ(record["turnId"], "turn_visible");
    EXPECT_EQ(record["result"], "Done: site built.");
    EXPECT_EQ(visibleStarts, (std::vector<json>{{"req-v", "com.openai.codex", 25.0}}));
    // A second app-server watched the visible turn; the first was gone before the desktop app was asked.
    EXPECT_EQ(h.launches().size(), 2u);
    EXPECT_EQ(h.received("initialize").size(), 2u);
    const std::string opened = "url codex://threads/thr_1 with /usr/share/applications/codex.desktop";
    EXPECT_EQ(h.t.applications.events(), (std::vector<std::string>{opened, opened}));

    // The desktop app's turn never shows: the original turn, still running, is the one watched.
    desktop = askedAfterOursStopped;
    // It ends at its first read after the ten seconds of looking for another turn.
    h.configure({{"turn", {{"finishAfter", 52}, {"items", kFinalAnswer}}}});
    json fallback = bridge->run({{"text", "Ship it"}});
    EXPECT_EQ(fallback["executionOwner"], "codex-desktop-visible");
    EXPECT_EQ(fallback["turnId"], "turn_4");
    EXPECT_FALSE(fallback.contains("appServerTurnId"));
    EXPECT_EQ(fallback["status"], "completed");

    // Without accessibility nothing in the app was pressed: our turn is kept,
    // watched to its end by a second app-server of ours.
    const std::string denied =
        "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again.";
    desktop = [&] {
        askedAfterOursStopped();
        throw Error("VelmoraCodexZovovudStarter", 1, denied);
    };
    h.configure({{"turn", {{"finishAfter", 3}, {"items", kFinalAnswer}}}});
    json kept = bridge->run({{"text", "Ship it"}});
    EXPECT_EQ(kept["status"], "completed");
    EXPECT_EQ(kept["executionOwner"], "codex-app-server");
    EXPECT_EQ(kept["statusText"], "This task runs on this computer: the Codex app could not show it. " + denied);
    EXPECT_EQ(kept["result"], "Done: site built.");
    EXPECT_EQ(h.launches().size(), 6u);

    // Pressed, but the app never showed Stop: the app may be running the
    // turn, so nothing of ours starts again and the task fails.
    const std::string neverStopped =
        "Codex received the voice prompt, but its visible control did not switch from Play to Stop.";
    desktop = [&] {
        askedAfterOursStopped();
        throw Error("VelmoraCodexZovovudStarter", 1, neverStopped);
    };
    EXPECT_EQ(errorMessage([&] { bridge->run({{"text", "Ship it"}}); }), neverStopped);
    EXPECT_EQ(stateFile()["status"], "failed");
    EXPECT_EQ(h.launches().size(), 7u);
    EXPECT_EQ(firstGone, std::vector<bool>(4, true));
}

TEST_F(BridgeTest, WithoutTheCodexAppOurAppServerKeepsTheTurnToItsEnd) {
    h.t.environment.unset("VELMORA_CODEX_NO_OPEN");
    h.configure({{"turn", {{"finishAfter", 3}, {"items", kFinalAnswer}}}});
    auto started = std::chrono::steady_clock::now();
    json record = bridge->run({{"text", "Ship it"}, {"requestId", "no-app"}});
    // Nobody waited for an app that cannot appear.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["result"], "Done: site built.");
    EXPECT_EQ(record["executionOwner"], "codex-app-server");
    EXPECT_EQ(record["statusText"], "This task runs on this computer without the Codex app.");
    EXPECT_EQ(record["turnId"], "turn_2");
    EXPECT_EQ(stateFile(), record);
    // One app-server held the turn from its start to its end; the desktop was never asked.
    ASSERT_EQ(h.launches().size(), 1u);
    EXPECT_EQ(h.received("initialize").size(), 1u);
    EXPECT_TRUE(visibleStarts.empty());
    EXPECT_TRUE(h.t.applications.events().empty());
}

TEST_F(BridgeTest, WaitsForTheTurnOnItsOwnQueueAndAStopLeavesTheTaskWorking) {
    h.t.environment.unset("VELMORA_CODEX_WAIT_FOR_COMPLETION");
    h.configure({{"turn", {{"finishAfter", 4}, {"items", kFinalAnswer}}}});
    json working = bridge->run({{"text", "Ship it"}});
    EXPECT_EQ(working["status"], "working");
    EXPECT_EQ(working["executionOwner"], "codex-app-server");
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "completed"; }));
    EXPECT_EQ(bridge->lastTask()["result"], "Done: site built.");
    EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }));

    h.configure({{"turn", {{"finishAfter", -1}}}});
    working = bridge->run({{"text", "Ship it"}, {"requestId", "long"}});
    EXPECT_EQ(working["status"], "working");
    bridge->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }));
    bridge.reset();  // the completion queue has finished
    EXPECT_EQ(stateFile(), working);
    EXPECT_EQ(testing::readFile(h.supportFile("codex-tasks/bG9uZw.json")), testing::readFile(h.supportFile("codex-task.json")));
}

TEST_F(BridgeTest, ATaskRunsFromItsStartToItsEndAndTheStopAtTheComputerIsRecorded) {
    h.t.environment.unset("VELMORA_CODEX_WAIT_FOR_COMPLETION");
    auto tasks = RunningTasks::create(nullptr);
    h.platform.runningTasks = tasks;
    std::mutex events;
    std::vector<std::string> heard;
    tasks->addListener({[&](std::uint64_t, const RunningTasks::Info& info) {
                            std::lock_guard guard(events);
                            heard.push_back("start " + info.tool + " " + info.persona + " " + info.command);
                        },
                        [&](std::uint64_t, const RunningTasks::Info&, RunningTasks::Outcome outcome) {
                            std::lock_guard guard(events);
                            heard.push_back("end " + std::to_string(static_cast<int>(outcome)));
                        }});
    auto said = [&] {
        std::lock_guard guard(events);
        return heard;
    };

    h.configure({{"turn", {{"finishAfter", 3}, {"items", kFinalAnswer}}}});
    json working = bridge->run({{"text", "Ship it"}, {"persona", "Nova"}});
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "completed"; }));
    ASSERT_TRUE(testing::waitUntil([&] { return tasks->count() == 0; }));
    EXPECT_EQ(said(), (std::vector<std::string>{"start Codex Nova Ship it", "end 1"}));

    // Stopped at the computer while the turn runs: its app-server ends and
    // the record says so, for the phone.
    h.configure({{"turn", {{"finishAfter", -1}}}});
    working = bridge->run({{"text", "Ship it"}, {"persona", "Nova"}, {"requestId", "long"}});
    EXPECT_EQ(working["status"], "working");
    ASSERT_EQ(tasks->count(), 1u);
    EXPECT_TRUE(tasks->stop(tasks->running().front().first));
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "failed"; }));
    EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }));
    json record = bridge->lastTask();
    EXPECT_EQ(record["error"], TaskStop::kStoppedHereText);
    EXPECT_TRUE(record.contains("failedAt"));
    EXPECT_EQ(*bridge->existingTask("long"), record);
    ASSERT_TRUE(testing::waitUntil([&] { return tasks->count() == 0; }));
    EXPECT_EQ(said().back(), "end 4");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(OpenCodexThread, OpensTheLinkWithCodexOnlyWhenItCan) {
    testing::HandoffPlatform h;
    h.t.environment.unset("VELMORA_CODEX_NO_OPEN");
    openCodexThread(h.platform, "codex://threads/thr_1");  // Codex is not installed
    h.t.applications.setLocation("com.openai.codex", "/opt/codex.desktop");
    openCodexThread(h.platform, "codex://threads/thr 1");  // not a URL
    openCodexThread(h.platform, "codex://threads/thr_2");
    h.t.onMain([&] { openCodexThread(h.platform, "codex://threads/thr_3"); });
    h.t.environment.set("VELMORA_CODEX_NO_OPEN", "1");
    openCodexThread(h.platform, "codex://threads/thr_4");
    EXPECT_EQ(h.t.applications.events(), (std::vector<std::string>{"url codex://threads/thr_2 with /opt/codex.desktop",
                                                                   "url codex://threads/thr_3 with /opt/codex.desktop"}));
}

}  // namespace
}  // namespace velmora
