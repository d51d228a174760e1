#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>

#include "e2e/HostingFixture.hpp"
#include "support/RecordedPids.hpp"
#include "support/FakeTranscript.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

// The application hosting this computer with every tool a voice task or a
// switch starts played by a fake that never finishes on its own: Claude Code
// (with a tool of its own), the task's Codex app-server, and a Codex wrapper
// whose "on" and "off" wait for ever (with a child of their own).
struct QuitDuringWork : testing::HostingFixture {
    QuitDuringWork() {
        testing::writeFile(home.path() + "/.claude/fake-task-scenario", "works-with-a-tool\n");
        testing::writeFile(home.path() + "/.codex/fake-task.json", json{{"turn", {{"finishAfter", -1}}}}.dump());
        testing::writeFile(home.path() + "/.codex/fake-scenario", "hang\n");
        testing::writeFile(home.path() + "/.local/bin/codex-velmora",
                           "#!/bin/sh\n"
                           "[ \"$1\" = status ] && echo 'Codex default: Velmora \302\267 high' && exit 0\n"
                           // Signalled, the wrapper waits for its child (which ends only when signalled too).
                           "trap 'wait; exit 1' TERM\n"
                           "sleep 1000 &\n"
                           "echo $$ $! > \"$HOME/wrapper-pids.tmp\" && mv \"$HOME/wrapper-pids.tmp\" \"$HOME/wrapper-pids\"\n"
                           "wait\n",
                           true);
    }
    std::unique_ptr<testing::CollectedProcess> launchOnline() {
        return HostingFixture::launchOnline({{"TMPDIR", temporary()},
                                             {"VELMORA_CODEX_BIN", testing::kFakes + "fake_codex_task"},
                                             {"VELMORA_CODEX_NO_OPEN", "1"},
                                             {"VELMORA_CLAUDE_NO_OPEN", "1"}});
    }
    // Every process the application started, directly or not, has ended.
    bool noChildLeft() const {
        std::vector<pid_t> pids = testing::recordedPids(home.path() + "/wrapper-pids");
        for (pid_t pid : testing::recordedPids(home.path() + "/.claude/fake-task-tool-pid")) pids.push_back(pid);
        for (const char* transcript : {"/.claude/fake-transcript.jsonl", "/.codex/fake-task-transcript.jsonl"}) {
            for (const auto& launch : testing::transcriptLaunches(testing::readTranscript(home.path() + transcript))) {
                pids.push_back(launch["pid"]);
            }
        }
        return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return testing::processGone(pid); }) &&
               testing::processesMentioning(home.path()).empty();
    }
};

// Quitting (SIGTERM, as the session ends it) while a voice task, a switch or a chat
// runs ends the process at once: nothing the task runs holds up the quit,
// and nothing of it is left behind.
TEST_F(QuitDuringWork, SigtermDuringATaskOrASwitchEndsTheProcessAtOnceAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* channel;
        const char* method;
        json params;
        // The work is under way, given the phone's answer so far.
        std::function<bool(const std::shared_future<json>&)> underWay;
    };
    const Case cases[] = {
        {"a Claude Code task", "voice", "device.claude.task", {{"text", "Build my site"}},
         [&](const std::shared_future<json>&) { return testing::fileExists(home.path() + "/.claude/fake-task-waiting"); }},
        // Answered "working": the wait for the turn's end holds its app-server.
        {"a Codex task", "voice", "device.codex.task",
         {{"text", "Build my site"}, {"intelligenceSource", "velmora"}, {"intensity", "high"}},
         [](const std::shared_future<json>& answer) {
             return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                    answer.get().value("payload", "").find("\"working\"") != std::string::npos;
         }},
        {"a Codex switch", "voice", "device.codex.switch", {{"enabled", false}},
         [&](const std::shared_future<json>&) { return testing::fileExists(home.path() + "/wrapper-pids"); }},
        // A chat whose Codex never finishes its turn, in a folder of its own
        // under TMPDIR.
        {"a ChatGPT chat", "chat", "device.chatgpt.start", {{"runId", std::string(43, 'q')}, {"prompt", "Say hello"}},
         [&](const std::shared_future<json>&) {
             return testing::readFile(home.path() + "/.codex/fake-transcript.jsonl").find("turn/start") != std::string::npos;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* leftover : {"/.claude/fake-task-waiting", "/wrapper-pids"}) {
            std::filesystem::remove(home.path() + leftover);
        }
        auto app = launchOnline();
        ASSERT_TRUE(app);
        // The phone waits for the answer; a switch gives none before the quit,
        // so the phone gives up on it a little later.
        std::shared_future<json> answer = std::async(std::launch::async, [&, c] {
            json payload{{"id", 1}, {"method", c.method}, {"params", c.params}};
            return service.call("POST", "/_dev/phone", {{"channel", c.channel}, {"payload", payload.dump()}, {"timeout", 10}});
        }).share();
        ASSERT_TRUE(testing::waitUntil([&] { return c.underWay(answer); }, 60)) << app->output() << app->errors();

        auto start = std::chrono::steady_clock::now();
        auto exit = app->terminate();
        double seconds = testing::secondsSince(start);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0) << app->errors();
        EXPECT_FALSE(exit->signaled);
        // The work would run for many minutes; a drain that waited for it is
        // cut at 5 s and says so (below). The bound is far from both.
        EXPECT_LT(seconds, 30) << app->errors();
        EXPECT_EQ(app->errors().find("quit with work still running"), std::string::npos) << app->errors();

        EXPECT_TRUE(testing::waitUntil([&] { return noChildLeft(); }, 60));
        EXPECT_TRUE(std::filesystem::is_empty(temporary()));
        EXPECT_FALSE(testing::fileExists(home.support("bar-remote-runtime.json")));
        answer.wait();
    }
}

}  // namespace
}  // namespace velmora
