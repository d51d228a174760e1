#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "fakes/FakePlatform.hpp"
#include "handoff/ClaudeTaskCommand.hpp"
#include "handoff/ClaudeTaskProcess.hpp"
#include "platform/Error.hpp"
#include "platform/Json.hpp"
#include "support/FakeTranscript.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using nlohmann::json;

const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";

struct ClaudeTaskProcessTest : ::testing::Test {
    ClaudeTaskProcessTest() {
        workspace = t.homePath() + "/Velmora Voice Workspace";
        temporary = t.homePath() + "/tmp";
        std::filesystem::create_directories(workspace);
        std::filesystem::create_directories(temporary);
        std::filesystem::create_directories(t.homePath() + "/.claude");
        t.environment.set("TMPDIR", temporary);
    }
    void scenario(const std::string& name) { testing::writeFile(t.homePath() + "/.claude/fake-task-scenario", name); }
    EnvironmentMap environment() { return {{"HOME", t.homePath()}, {"PATH", "/usr/bin:/bin"}}; }
    ClaudeTaskProcessResult run(Platform& platform) {
        return runClaudeTaskProcess(platform, kFakeClaude, workspace, {"--print", "--output-format", "stream-json", "Do it"},
                                    environment());
    }
    bool temporaryIsEmpty() { return std::filesystem::is_empty(temporary); }
    std::vector<json> launches() {
        return testing::transcriptLaunches(testing::readTranscript(t.homePath() + "/.claude/fake-transcript.jsonl"));
    }

    testing::TestPlatform t;
    std::string workspace;
    std::string temporary;
};

TEST_F(ClaudeTaskProcessTest, ReadsBackOutputAndErrorAndLeavesNoFile) {
    struct Case {
        const char* scenario;
        int exitCode;
        const char* result;  // the payload's "result", or null for none
        const char* error;
    } cases[] = {{"completed", 0, "Built the app.", ""},
                 {"denied", 0, "", ""},
                 {"no-result", 0, nullptr, ""},
                 {"exit-with-result", 1, "Invalid API key", ""},
                 {"exit-with-error-text", 2, nullptr, "claude: cannot reach the gateway"}};
    for (const auto& c : cases) {
        scenario(c.scenario);
        auto result = run(t.platform);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.scenario;
        EXPECT_EQ(result.error, c.error) << c.scenario;
        auto payload = parseClaudePayload(result.output);
        if (c.result) {
            ASSERT_TRUE(payload) << c.scenario << result.output;
            EXPECT_EQ((*payload)["result"], c.result) << c.scenario;
        } else {
            EXPECT_FALSE(payload) << c.scenario << result.output;
        }
        EXPECT_TRUE(temporaryIsEmpty()) << c.scenario;
    }
    // It ran in the workspace with exactly the environment it was given.
    json launch = launches().back();
    EXPECT_EQ(launch["cwd"], workspace);
    EXPECT_EQ(launch["environment"], (json{{"HOME", t.homePath()}, {"PATH", "/usr/bin:/bin"}}));
    EXPECT_EQ(launch["arguments"], (json{"--print", "--output-format", "stream-json", "Do it"}));
}

TEST_F(ClaudeTaskProcessTest, ARunPastThirtyMinutesIsEndedAndItsFilesRemoved) {
    scenario("never-ends");
    // Simulated time starts to pass once the child runs (it has recorded its
    // launch), so the thirty minutes are over at once, for a child that is
    // really there and ignores the polite request to end.
    struct StartedClock final : Clock {
        std::chrono::system_clock::time_point now() const override { return inner.now(); }
        std::chrono::steady_clock::time_point monotonicNow() const override { return inner.monotonicNow(); }
        void sleepFor(std::chrono::duration<double> duration) const override {
            if (!started) started = testing::waitUntil(hasStarted, 60);
            inner.sleepFor(duration);
        }
        testing::FakeClock inner;
        std::function<bool()> hasStarted;
        mutable bool started = false;
    } simulated;
    simulated.hasStarted = [&] {
        auto all = launches();
        return !all.empty() && std::filesystem::exists(t.homePath() + "/.claude/fake-task-waiting");
    };
    Platform platform{t.dispatch, simulated, t.processes, t.files, t.applications,
                      t.environment, t.commands, t.http, t.webSockets, t.platform.config};
    std::string message;
    try {
        run(platform);
    } catch (const Error& error) {
        message = error.message;
        EXPECT_EQ(error.domain, "VelmoraClaudeTaskBridge");
    }
    EXPECT_EQ(message, "The Claude Code task took longer than thirty minutes and was stopped safely.");
    EXPECT_TRUE(temporaryIsEmpty());
    // The child ignored the polite request; it is gone all the same.
    ASSERT_TRUE(testing::waitUntil([&] {
        auto all = launches();
        return !all.empty() && testing::processGone(all.back()["pid"].get<pid_t>());
    }, 60));
}

TEST_F(ClaudeTaskProcessTest, ALaunchFailureIsRaisedAndLeavesNoFile) {
    EXPECT_THROW(runClaudeTaskProcess(t.platform, t.homePath() + "/missing-claude", workspace, {}, environment()),
                 Error);
    EXPECT_TRUE(temporaryIsEmpty());
}

}  // namespace
}  // namespace velmora
