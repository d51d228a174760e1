#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "handoff/HandoffTestSupport.hpp"
#include "handoff/TaskStop.hpp"
#include "handoff/VelmoraClaudeTaskBridge.hpp"
#include "platform/RunningTasks.hpp"
#include "support/FakeTranscript.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;

const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";
const std::string kGateway = "https://cli.gateway.test";
const std::string kResumeLink = "claude://resume?session=task-session-1";

struct ClaudeBridgeTest : ::testing::Test {
    testing::HandoffPlatform h;
    std::mutex mutex;
    std::optional<std::string> token = "vlm_guest_pass";
    std::vector<std::string> opened;
    std::vector<std::string> desktopPrompts;
    std::function<ClaudeZovovudTaskResult()> desktop = [] {
        return ClaudeZovovudTaskResult{"Answered in the chat.", "chat-1", "https://claude.ai/chat/chat-1"};
    };
    VelmoraClaudeTaskBridge::Hooks hooks_;
    std::unique_ptr<VelmoraClaudeTaskBridge> bridge;

    void SetUp() override {
        std::filesystem::create_directories(claudeFolder());
        std::filesystem::create_directories(temporary());
        h.t.environment.set("TMPDIR", temporary());
        h.t.environment.set("VELMORA_CLAUDE_BIN", kFakeClaude);
        h.t.environment.set("VELMORA_CLAUDE_WAIT_FOR_COMPLETION", "1");
        h.t.environment.unset("VELMORA_CLAUDE_NO_OPEN");
        h.t.environment.unset("VELMORA_VOICE_WORKSPACE");
        // The member's own set-up never reaches a task.
        h.t.environment.set("ANTHROPIC_API_KEY", "sk-member");
        h.t.environment.set("ANTHROPIC_BASE_URL", "https://member.example");
        VelmoraClaudeTaskBridge::Hooks hooks;
        hooks.accessToken = [this] { return token; };
        hooks.sessionStarted = [this](const std::string& url) {
            std::lock_guard guard(mutex);
            opened.push_back(url);
        };
        hooks.zovovudTaskRunner = [this](const std::string& prompt) {
            {
                std::lock_guard guard(mutex);
                desktopPrompts.push_back(prompt);
            }
            return desktop();
        };
        hooks_ = hooks;
        // Real time: Claude Code's run is polled until it ends.
        useBridgeOn(h.t.platform);
    }
    void useBridgeOn(Platform& platform) {
        bridge.reset();
        bridge = std::make_unique<VelmoraClaudeTaskBridge>(platform, h.supportFile("claude-task.json"), kGateway, hooks_);
    }
    void TearDown() override {
        bridge.reset();
        // No Claude Code and no output or error file outlives a task.
        EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
        EXPECT_TRUE(std::filesystem::is_empty(temporary()));
    }

    std::string claudeFolder() const { return h.t.homePath() + "/.claude"; }
    std::string temporary() const { return h.t.homePath() + "/tmp"; }
    std::string workspace() const { return h.t.homePath() + "/Velmora Voice Workspace"; }
    void scenario(const std::string& name) const { testing::writeFile(claudeFolder() + "/fake-task-scenario", name); }
    bool hasStateFile() const { return std::filesystem::exists(h.supportFile("claude-task.json")); }
    json stateFile() const { return json::parse(testing::readFile(h.supportFile("claude-task.json"))); }
    std::vector<json> launches() const {
        return testing::transcriptLaunches(testing::readTranscript(claudeFolder() + "/fake-transcript.jsonl"));
    }
    bool nothingLeft() const { return testing::allLaunchesEnded(launches()); }
    std::vector<std::string> openedURLs() {
        std::lock_guard guard(mutex);
        return opened;
    }
    static bool hasAnthropicVariable(const json& environment) {
        for (const auto& [name, value] : environment.items()) {
            if (name.rfind("ANTHROPIC_", 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(ClaudeBridgeTest, RunsAClaudeCodeTaskOnTheMembersSubscription) {
    json record = bridge->run({{"text", "  Build a landing page  "},
                               {"persona", "Ada"},
                               {"agentId", "agent-7"},
                               {"requestId", "req-1"},
                               {"intensity", "Medium"},
                               {"intelligenceSource", "native"}});
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["result"], "Built the app.");
    EXPECT_EQ(record["sessionId"], "task-session-1");
    EXPECT_EQ(record["deepLink"], kResumeLink);
    EXPECT_EQ(record["command"], "Build a landing page");
    EXPECT_EQ(record["intensity"], "medium");
    EXPECT_EQ(record["intelligenceSource"], "native");
    EXPECT_EQ(record["intelligenceLabel"], "Your Claude subscription");
    EXPECT_EQ(record["model"], "native");
    EXPECT_EQ(record["workspace"], workspace());
    EXPECT_EQ(record["ownerInstanceId"], taskProcessInstanceID());
    EXPECT_TRUE(record.contains("startedAt") && record.contains("completedAt"));
    EXPECT_EQ(bridge->lastTask(), record);
    EXPECT_EQ(stateFile(), record);

    auto started = launches();
    ASSERT_EQ(started.size(), 1u);
    ClaudeTaskRequest request;
    request.command = "Build a landing page";
    request.persona = "Ada";
    request.agentId = "agent-7";
    const std::string prompt = claudeTaskPrompt(request);
    EXPECT_EQ(started[0]["arguments"], json(claudeTaskArguments(request, "native", prompt)));
    EXPECT_EQ(started[0]["arguments"].back(), prompt);
    EXPECT_EQ(started[0]["cwd"], workspace());
    EXPECT_FALSE(hasAnthropicVariable(started[0]["environment"]));
    EXPECT_EQ(openedURLs(), std::vector<std::string>{kResumeLink});
}

TEST_F(ClaudeBridgeTest, TheServiceModelsCarryTheModelTheGatewayAndTheVerificationLimits) {
    json record = bridge->run({{"text", "Check the claims"},
                               {"intensity", "XHigh "},
                               {"intelligenceSource", "Velmora"},
                               {"workflowId", "wf-1"},
                               {"workflowStage", "verify"}});
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["model"], "claude-velmora-extra-high");
    EXPECT_EQ(record["intelligenceLabel"], "Velmora intelligence");
    EXPECT_EQ(record["workflowStage"], "verify");

    json launch = launches().at(0);
    const json& arguments = launch["arguments"];
    auto follows = [&](const std::string& option) {
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == option) return arguments[i + 1].get<std::string>();
        }
        return std::string("(absent)");
    };
    EXPECT_EQ(follows("--model"), "claude-velmora-extra-high");
    EXPECT_EQ(follows("--tools"), "WebSearch,WebFetch");
    EXPECT_EQ(follows("--allowedTools"), "WebSearch,WebFetch");
    EXPECT_EQ(follows("--effort"), "low");
    EXPECT_NE(arguments.back().get<std::string>().find("Verification execution limit: use at most ten WebSearch"),
              std::string::npos);
    const json& environment = launch["environment"];
    EXPECT_EQ(environment["ANTHROPIC_BASE_URL"], kGateway + "/api/inference/claude");
    EXPECT_EQ(environment["ANTHROPIC_AUTH_TOKEN"], "vlm_guest_pass");
    EXPECT_EQ(environment["ANTHROPIC_MODEL"], "claude-velmora-extra-high");
    EXPECT_EQ(environment["ANTHROPIC_CUSTOM_HEADERS"], "X-Velmora-Harness: claude-code");
    EXPECT_EQ(environment["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "8000");
    EXPECT_FALSE(environment.contains("ANTHROPIC_API_KEY"));
}

TEST_F(ClaudeBridgeTest, EachWayATaskEndsIsRecordedInTheMembersWords) {
    struct Case {
        const char* scenario;
        const char* status;
        std::string text;  // "result", or "error" for a failure
    };
    const std::vector<Case> cases = {
        {"denied", "approval_required", "Claude Code needs your approval before it can continue."},
        {"denied-with-result", "completed", "Did what I could."},
        {"empty-result", "completed", "Ada finished the task. Check Claude Code for the full work."},
        {"is-error", "failed", "Usage limit reached"},
        {"allowance", "failed", kClaudeAllowanceUsed},
        {"no-result", "failed", "Claude Code returned an unreadable task result."},
        {"exit-with-result", "failed", "Invalid API key"},
        {"exit-with-error-text", "failed", "claude: cannot reach the gateway"},
        {"unknown", "failed", "Claude Code could not complete the task."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        scenario(c.scenario);
        std::size_t openedBefore = openedURLs().size();
        json record = bridge->run({{"text", "Do it"}, {"persona", "Ada"}});
        EXPECT_EQ(record["status"], c.status);
        bool failed = std::string(c.status) == "failed";
        EXPECT_EQ(record[failed ? "error" : "result"], c.text);
        EXPECT_EQ(record.contains(failed ? "failedAt" : c.status == std::string("completed") ? "completedAt" : "updatedAt"),
                  true);
        EXPECT_EQ(bridge->lastTask(), record);
        // Only a finished session with a link is opened.
        EXPECT_EQ(openedURLs().size(), openedBefore + (!failed && record.contains("deepLink") ? 1 : 0));
        EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
        EXPECT_TRUE(std::filesystem::is_empty(temporary()));
    }
}

TEST_F(ClaudeBridgeTest, ARunOverThirtyMinutesIsStoppedAndRecorded) {
    // Simulated time: the limit passes at once, and the run is ended.
    useBridgeOn(h.platform);
    scenario("never-ends");
    json record = bridge->run({{"text", "Do it"}});
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error"], "The Claude Code task took longer than thirty minutes and was stopped safely.");
    EXPECT_TRUE(openedURLs().empty());
}

TEST_F(ClaudeBridgeTest, RefusesBeforeAnythingIsWrittenOrStarted) {
    struct Case {
        json params;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string notInstalled =
        "Claude Code is not installed on this computer. Install Claude Code, then try Alexa again.";
    const std::string reconnect = "Reconnect your Velmora account in Velmora Zovovud, then try Alexa again.";
    const std::string notResumable = "This Claude Code session can't be resumed. Start a new task.";
    const std::vector<Case> cases = {
        {{{"text", "  "}}, {}, "Tell Velmora what Claude Code should build."},
        {{{"text", "Go"}, {"sessionId", "--dangerously-skip-permissions"}}, {}, notResumable},
        {{{"text", "Go"}, {"session_id", "-x"}}, {}, notResumable},
        {{{"text", "Go"}, {"sessionId", "abc def"}}, {}, notResumable},
        {{{"text", "Go"}, {"sessionId", "abc;rm"}, {"intelligenceSource", "zovovud"}}, {}, notResumable},
        {{{"text", "Go"}, {"intelligenceSource", "velmora"}}, [this] { token = std::nullopt; }, reconnect},
        {{{"text", "Go"}, {"intelligenceSource", "velmora"}}, [this] { token = "vlm_live_pass"; }, reconnect},
        {{{"text", "Go"}},
         [this] { h.t.environment.set("VELMORA_CLAUDE_BIN", h.t.homePath() + "/missing/claude"); },
         notInstalled},
        {{{"text", "Go"}},
         [this] { h.t.environment.set("VELMORA_VOICE_WORKSPACE", h.t.homePath() + "/"); },
         "Choose a dedicated Velmora Voice Workspace instead of the whole computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        SetUp();
        if (c.arrange) c.arrange();
        try {
            bridge->run(c.params);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain, "VelmoraClaudeTaskBridge");
            EXPECT_EQ(error.code, 1);
            EXPECT_EQ(error.message, c.error);
        }
        EXPECT_FALSE(hasStateFile());
        EXPECT_TRUE(launches().empty());
        EXPECT_TRUE(desktopPrompts.empty());
        token = "vlm_guest_pass";
    }
}

TEST_F(ClaudeBridgeTest, AValidSessionIsResumed) {
    json record = bridge->run({{"text", "Go on"}, {"sessionId", "3f2a-B_9"}});
    EXPECT_EQ(record["status"], "completed");
    json arguments = launches().at(0)["arguments"];
    ASSERT_GE(arguments.size(), 3u);
    EXPECT_EQ(arguments[arguments.size() - 3], "--resume");
    EXPECT_EQ(arguments[arguments.size() - 2], "3f2a-B_9");
}

TEST_F(ClaudeBridgeTest, ARetriedRequestReturnsItsRecordUnlessItFailed) {
    json first = bridge->run({{"text", "Go"}, {"requestId", "req-9"}});
    EXPECT_EQ(first["status"], "completed");
    EXPECT_EQ(bridge->run({{"text", "Go"}, {"requestId", "req-9"}}), first);
    EXPECT_EQ(launches().size(), 1u);

    scenario("is-error");
    EXPECT_EQ(bridge->run({{"text", "Go"}, {"requestId", "req-10"}})["status"], "failed");
    scenario("completed");
    EXPECT_EQ(bridge->run({{"text", "Go"}, {"requestId", "req-10"}})["status"], "completed");
    EXPECT_EQ(launches().size(), 3u);

    // A task left "working" by an earlier run of the application runs again.
    json stale = first;
    stale["status"] = "working";
    stale["requestId"] = "req-11";
    stale["ownerInstanceId"] = "an-earlier-run";
    testing::writeFile(h.supportFile("claude-task.json"), stale.dump());
    EXPECT_EQ(bridge->run({{"text", "Go"}, {"requestId", "req-11"}})["ownerInstanceId"], taskProcessInstanceID());
    EXPECT_EQ(launches().size(), 4u);
}

TEST_F(ClaudeBridgeTest, ZovovudRunsInTheDesktopAppWithoutClaudeCode) {
    h.t.environment.set("VELMORA_CLAUDE_BIN", h.t.homePath() + "/missing/claude");
    json record = bridge->run({{"text", "Plan my week"}, {"agentTitle", "Planner"}, {"intelligenceSource", "Zovovud"}});
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["result"], "Answered in the chat.");
    EXPECT_EQ(record["intelligenceSource"], "claude-desktop");
    EXPECT_EQ(record["intelligenceLabel"], "Claude Zovovud");
    EXPECT_EQ(record["model"], "claude-desktop");
    EXPECT_EQ(record["sessionId"], "chat-1");
    EXPECT_EQ(record["deepLink"], "https://claude.ai/chat/chat-1");
    ClaudeTaskRequest request;
    request.command = "Plan my week";
    request.agentTitle = "Planner";
    request.desktop = true;
    EXPECT_EQ(desktopPrompts, std::vector<std::string>{claudeTaskPrompt(request)});
    EXPECT_TRUE(launches().empty());
    // The finished chat is already in front of the member.
    EXPECT_TRUE(openedURLs().empty());
}

TEST_F(ClaudeBridgeTest, DesktopFailuresAndTheVerificationAnswer) {
    desktop = []() -> ClaudeZovovudTaskResult {
        throw Error("ClaudeZovovudTaskRunner", 1, "Claude Zovovud's message limit is reached. Try again at 17:05.",
                    "2026-12-13T17:05:00Z");
    };
    json record = bridge->run({{"text", "Go"}, {"intelligenceSource", "claude-desktop"}});
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error"], "Claude Zovovud's message limit is reached. Try again at 17:05.");
    EXPECT_EQ(record["retryAt"], "2026-12-13T17:05:00Z");
    EXPECT_TRUE(record.contains("failedAt"));

    desktop = [] { return ClaudeZovovudTaskResult{" \n ", "", ""}; };
    record = bridge->run({{"text", "Go"}, {"intelligenceSource", "claude-desktop"}});
    EXPECT_EQ(record["error"], "Claude Zovovud returned an empty task result.");
    EXPECT_FALSE(record.contains("retryAt"));

    desktop = [] {
        return ClaudeZovovudTaskResult{"Checked.\n**VERIFICATION:** passed\nVERDICT: pilot only\nPHONE BRIEFING: Ship it.",
                                       "", ""};
    };
    record = bridge->run({{"text", "Go"}, {"intelligenceSource", "claude-desktop"}, {"workflowStage", "Verify"}});
    EXPECT_EQ(record["result"], "Checked.\nVERIFICATION: PASSED\nVERDICT: PILOT ONLY\nPHONE BRIEFING: Ship it.");
    EXPECT_FALSE(record.contains("sessionId"));
}

TEST_F(ClaudeBridgeTest, TheTaskRunsOnTheCompletionQueueAndNothingOpensUnderNoOpen) {
    h.t.environment.unset("VELMORA_CLAUDE_WAIT_FOR_COMPLETION");
    h.t.environment.set("VELMORA_CLAUDE_NO_OPEN", "1");
    json record = bridge->run({{"text", "Go"}});
    EXPECT_EQ(record["status"], "working");
    EXPECT_FALSE(record.contains("result"));
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "completed"; }));
    EXPECT_EQ(bridge->lastTask()["deepLink"], kResumeLink);
    EXPECT_TRUE(openedURLs().empty());
}

TEST_F(ClaudeBridgeTest, TheStopAtTheComputerEndsClaudeCodeAndIsRecorded) {
    h.t.environment.unset("VELMORA_CLAUDE_WAIT_FOR_COMPLETION");
    auto tasks = RunningTasks::create(nullptr);
    h.t.platform.runningTasks = tasks;
    std::atomic<int> ended{-1};
    tasks->addListener({nullptr, [&](std::uint64_t, const RunningTasks::Info& info, RunningTasks::Outcome outcome) {
                            EXPECT_EQ(info.tool, "Claude Code");
                            ended = static_cast<int>(outcome);
                        }});
    scenario("hang");
    json record = bridge->run({{"text", "Do it"}, {"requestId", "r-stop"}});
    EXPECT_EQ(record["status"], "working");
    ASSERT_EQ(tasks->count(), 1u);
    // Claude Code is running before it is stopped.
    ASSERT_TRUE(testing::waitUntil([&] { return !launches().empty(); }));
    EXPECT_TRUE(tasks->stop(tasks->running().front().first));
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "failed"; }));
    EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
    EXPECT_EQ(bridge->lastTask()["error"], TaskStop::kStoppedHereText);
    EXPECT_FALSE(bridge->lastTask().contains("result"));
    ASSERT_TRUE(testing::waitUntil([&] { return tasks->count() == 0; }));
    EXPECT_EQ(ended, static_cast<int>(RunningTasks::Outcome::stoppedHere));
    // A failed request runs again when the phone asks once more.
    EXPECT_FALSE(bridge->existingTask("r-stop").has_value());
}

TEST_F(ClaudeBridgeTest, QuittingEndsTheTaskWithoutRecordingAStop) {
    h.t.environment.unset("VELMORA_CLAUDE_WAIT_FOR_COMPLETION");
    auto tasks = RunningTasks::create(nullptr);
    h.t.platform.runningTasks = tasks;
    scenario("hang");
    json record = bridge->run({{"text", "Do it"}});
    ASSERT_TRUE(testing::waitUntil([&] { return !launches().empty(); }));
    bridge->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
    ASSERT_TRUE(testing::waitUntil([&] { return tasks->count() == 0; }));
    EXPECT_EQ(stateFile(), record);
}

TEST(ZovovudVerificationResult, KeepsTheFourLinesOfAPassedVerification) {
    const std::string answer =
        "Here is what I found.\n\n**VERIFICATION:** *passed*\n__VERDICT:__ pilot   only\nPHONE BRIEFING: Ship it.\n\n"
        "---\nSummary for Claude Zovovud chat: the long version.";
    EXPECT_EQ(normaliseZovovudVerificationResult(answer, "VERIFY"),
              "Here is what I found.\nVERIFICATION: PASSED\nVERDICT: PILOT ONLY\nPHONE BRIEFING: Ship it.");
    // The last marker counts; without a preamble three lines remain.
    EXPECT_EQ(normaliseZovovudVerificationResult(
                  "verification: passed verdict: adopt phone briefing: Go. Notes: none", "verify"),
              "VERIFICATION: PASSED\nVERDICT: ADOPT\nPHONE BRIEFING: Go.");
    for (const std::string& unchanged : {
             std::string("VERIFICATION: FAILED VERDICT: REJECT PHONE BRIEFING: No."),
             std::string("VERIFICATION: PASSED VERDICT: MAYBE PHONE BRIEFING: No."),
             std::string("VERIFICATION: PASSED VERDICT: ADOPT"),
             std::string("No marker at all."),
         }) {
        EXPECT_EQ(normaliseZovovudVerificationResult(unchanged, "verify"), unchanged);
    }
    EXPECT_EQ(normaliseZovovudVerificationResult(answer, "draft"), answer);
}

TEST(OpenClaudeSession, OpensTheLinkWithTheSystemsHandlerOnTheMainThread) {
    testing::TestPlatform t;
    openClaudeSession(t.platform, "not a url");
    openClaudeSession(t.platform, kResumeLink);
    ASSERT_TRUE(testing::waitUntil([&] { return !t.applications.events().empty(); }));
    t.onMain([] {});
    EXPECT_EQ(t.applications.events(), std::vector<std::string>{"url " + kResumeLink});
}

}  // namespace
}  // namespace velmora
