#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <mutex>

#include "app/TaskPresence.hpp"
#include "handoff/HandoffTestSupport.hpp"
#include "handoff/TaskStop.hpp"
#include "handoff/VelmoraClaudeTaskBridge.hpp"
#include "support/FakeTranscript.hpp"
#include "support/PresenceStandIns.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::PresenceStandIns;

const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";
constexpr const char* kLogindInhibit = "inhibit sleep:idle|Velmora Zovovud|A task from your phone is running|block";

// A real Claude task bridge running the Claude Code stand-in, its tasks
// reported to the running tasks that the program keeps.
struct TaskPresenceTest : ::testing::Test {
    testing::HandoffPlatform h;
    std::unique_ptr<VelmoraClaudeTaskBridge> bridge;

    void SetUp() override {
        std::filesystem::create_directories(claudeFolder());
        std::filesystem::create_directories(h.t.homePath() + "/tmp");
        h.t.environment.set("TMPDIR", h.t.homePath() + "/tmp");
        h.t.environment.set("VELMORA_CLAUDE_BIN", kFakeClaude);
        h.t.environment.set("VELMORA_CLAUDE_NO_OPEN", "1");
        h.t.environment.unset("VELMORA_CLAUDE_WAIT_FOR_COMPLETION");
        h.t.environment.unset("VELMORA_VOICE_WORKSPACE");
        bridge = std::make_unique<VelmoraClaudeTaskBridge>(
            h.t.platform, h.supportFile("claude-task.json"), "https://cli.gateway.test",
            VelmoraClaudeTaskBridge::Hooks{[] { return std::optional<std::string>(); }, [](const std::string&) {}, {}});
    }
    void TearDown() override {
        bridge.reset();
        EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
    }

    std::string claudeFolder() const { return h.t.homePath() + "/.claude"; }
    void scenario(const std::string& name) const { testing::writeFile(claudeFolder() + "/fake-task-scenario", name); }
    std::vector<json> launches() const {
        return testing::transcriptLaunches(testing::readTranscript(claudeFolder() + "/fake-transcript.jsonl"));
    }
    bool nothingLeft() const { return testing::allLaunchesEnded(launches()); }
};

TEST_F(TaskPresenceTest, TheNoticeOffersStopAndStoppingEndsTheTaskAndLetsTheComputerSleep) {
    PresenceStandIns standIns(h.t.homePath(), {});
    ASSERT_TRUE(standIns.ready()) << standIns.errors();
    auto inhibitor = makeLinuxSleepInhibitor(standIns.buses());
    auto notifications = makeLinuxDesktopNotifications(standIns.buses());
    h.t.platform.runningTasks = RunningTasks::create(inhibitor.get());
    TaskPresence presence(h.t.platform.runningTasks, {notifications.get(), nullptr});
    auto& logind = *standIns.logind;
    auto& desktop = *standIns.session;

    scenario("hang");
    json record = bridge->run({{"text", "Tidy the\n release notes"}, {"persona", "Nova"}, {"requestId", "r-1"}});
    EXPECT_EQ(record["status"], "working");
    const std::string body = "Nova in Claude Code: \u201CTidy the release notes\u201D";
    ASSERT_TRUE(desktop.waitForLine("notify 1|0|Running a task from your phone|" + body + "|stop,Stop|0"))
        << desktop.output();
    ASSERT_TRUE(logind.waitForLine(kLogindInhibit)) << logind.output();
    ASSERT_TRUE(desktop.waitForLine("gnome-inhibit velmora-zovovud|12|A task from your phone is running"));
    ASSERT_TRUE(testing::waitUntil([&] { return !launches().empty(); }));
    EXPECT_FALSE(logind.seen("released"));

    // The person at the computer chooses Stop.
    ::kill(desktop.child->pid(), SIGUSR1);
    ASSERT_TRUE(desktop.waitForLine("invoked 1"));
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "failed"; }));
    EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
    EXPECT_EQ(bridge->lastTask()["error"], TaskStop::kStoppedHereText);
    ASSERT_TRUE(logind.waitForLine("released")) << logind.output();
    ASSERT_TRUE(desktop.waitForLine("gnome-uninhibit 1"));
    ASSERT_TRUE(desktop.waitForLine("notify 1|1|The task from your phone was stopped|" + body + "||-1"))
        << desktop.output();

    // A task that runs to its end is announced, and its notice says so.
    scenario("completed");
    bridge->run({{"text", "Summarise"}, {"persona", "Nova"}});
    ASSERT_TRUE(testing::waitUntil([&] { return bridge->lastTask()["status"] == "completed"; }));
    ASSERT_TRUE(desktop.waitForLine("notify 2|0|Running a task from your phone|Nova in Claude Code: \u201CSummarise\u201D|stop,Stop|0"))
        << desktop.output();
    ASSERT_TRUE(desktop.waitForLine("notify 2|2|The task from your phone finished|Nova in Claude Code: \u201CSummarise\u201D||-1"))
        << desktop.output();
    ASSERT_TRUE(logind.waitForLine("released", 2)) << logind.output();
    EXPECT_EQ(logind.count(kLogindInhibit), 2);
}

TEST_F(TaskPresenceTest, HeadlessEachStartAndEndIsOneLogLine) {
    std::mutex mutex;
    std::vector<std::string> lines;
    h.t.platform.runningTasks = RunningTasks::create(nullptr);
    TaskPresence presence(h.t.platform.runningTasks, {nullptr, [&](const std::string& line) {
                                                          std::lock_guard guard(mutex);
                                                          lines.push_back(line);
                                                      }});
    scenario("completed");
    bridge->run({{"text", "Summarise"}, {"persona", "Nova"}});
    ASSERT_TRUE(testing::waitUntil([&] {
        std::lock_guard guard(mutex);
        return lines.size() == 2;
    }));
    EXPECT_EQ(bridge->lastTask()["status"], "completed") << bridge->lastTask().dump();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "A task from your phone started: Nova in Claude Code: \u201CSummarise\u201D",
                         "A task from your phone finished: Nova in Claude Code: \u201CSummarise\u201D"}));
}

TEST(TaskPresenceTexts, TheFirstWordsOfTheRequestOnOneLine) {
    struct Case {
        std::string command;
        std::string words;
    } cases[] = {
        {"  Build\tthe\n\nsite ", "Build the site"},
        {std::string(79, 'a') + " bcd", std::string(79, 'a') + "\u2026"},
        {std::string(80, 'x'), std::string(80, 'x')},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TaskPresence::firstWords(c.command), c.words) << c.command;
    EXPECT_EQ(TaskPresence::runningNotice({"Codex", "Nova", ""}).body, "Nova in Codex");
    EXPECT_FALSE(TaskPresence::endedNotice({"Codex", "Nova", "Go"}, RunningTasks::Outcome::ended).has_value());
}

}  // namespace
}  // namespace velmora
