#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "e2e/HostingFixture.hpp"
#include "support/FakeTranscript.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

constexpr const char* kRuntimeStopped = "remote: offline: The local Velmora host stopped";

// A Claude Code task and a Codex task (the task's app-server, the Codex app
// left closed) that work until the test lets them finish.
struct TasksAcrossRestart : testing::HostingFixture {
    TasksAcrossRestart() {
        testing::writeFile(home.path() + "/.claude/fake-task-scenario", "until-released\n");
        testing::writeFile(home.path() + "/.codex/fake-task.json",
                           json{{"turn",
                                 {{"finishWhen", "fake-task-release"},
                                  {"items", {{{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "Site is live."}}}}}}}
                               .dump());
    }
    std::unique_ptr<testing::CollectedProcess> launchOnline() {
        return HostingFixture::launchOnline({{"TMPDIR", temporary()},
                                             {"VELMORA_CODEX_BIN", testing::kFakes + "fake_codex_task"},
                                             {"VELMORA_CODEX_NO_OPEN", "1"},
                                             {"VELMORA_CLAUDE_NO_OPEN", "1"}});
    }
    std::vector<pid_t> launched(const std::string& transcript) const {
        std::vector<pid_t> pids;
        for (const auto& launch : testing::transcriptLaunches(testing::readTranscript(home.path() + transcript))) {
            pids.push_back(launch["pid"]);
        }
        return pids;
    }
    static bool running(const std::vector<pid_t>& pids) {
        return !pids.empty() && std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return !testing::processGone(pid); });
    }
};

TEST_F(TasksAcrossRestart, VoiceTasksRunningWhenTheRuntimeDiesFinishAndTheirRecordsSaySo) {
    auto app = launchOnline();
    ASSERT_TRUE(app);
    json claudeParams{{"text", "Build my site"}, {"requestId", "alexa-claude"}};
    json codexParams{{"text", "Build my site"}, {"requestId", "alexa-codex"}, {"intelligenceSource", "velmora"},
                     {"intensity", "high"}};
    json claude = request("voice", 1, "device.claude.task", claudeParams);
    json codex = request("voice", 2, "device.codex.task", codexParams);
    ASSERT_EQ(claude["result"]["status"], "working") << claude.dump();
    ASSERT_EQ(codex["result"]["status"], "working") << codex.dump();
    ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(home.path() + "/.claude/fake-task-waiting"); }));
    auto claudeCode = launched("/.claude/fake-transcript.jsonl");
    auto appServer = launched("/.codex/fake-task-transcript.jsonl");

    // The runtime dies: the relay goes with it and a new one comes once the
    // runtime has started again.
    ASSERT_EQ(::kill(pallasPid(), SIGKILL), 0);
    ASSERT_TRUE(testing::waitUntil([&] { return app->output().find(kRuntimeStopped) != std::string::npos; }, 60))
        << app->output();
    ASSERT_TRUE(app->waitForLine(testing::kOnline, 2)) << app->output() << app->errors();
    EXPECT_TRUE(running(claudeCode));
    EXPECT_TRUE(running(appServer));
    EXPECT_EQ(request("voice", 3, "device.claude.lastTask", json::object())["result"]["status"], "working");
    EXPECT_EQ(request("voice", 4, "device.codex.lastTask", json::object())["result"]["status"], "working");

    testing::writeFile(home.path() + "/.claude/fake-task-release", "1\n");
    testing::writeFile(home.path() + "/.codex/fake-task-release", "1\n");
    json claudeDone = settled("voice", "device.claude.lastTask", json::object(), "status", "working")["result"];
    EXPECT_EQ(claudeDone["status"], "completed");
    EXPECT_EQ(claudeDone["result"], "Built the app.");
    json codexDone = settled("voice", "device.codex.lastTask", json::object(), "status", "working")["result"];
    EXPECT_EQ(codexDone["status"], "completed");
    EXPECT_EQ(codexDone["result"], "Site is live.");

    // The phone asking again with the same request ids gets the finished records.
    EXPECT_EQ(request("voice", 5, "device.claude.task", claudeParams)["result"], claudeDone);
    EXPECT_EQ(request("voice", 6, "device.codex.task", codexParams)["result"], codexDone);
    EXPECT_EQ(launched("/.claude/fake-transcript.jsonl").size(), 1u);
    EXPECT_EQ(launched("/.codex/fake-task-transcript.jsonl").size(), 1u);
}

}  // namespace
}  // namespace velmora
