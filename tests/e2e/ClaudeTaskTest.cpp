#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/HostingFixture.hpp"
#include "support/FakeTranscript.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

constexpr const char* kGateway = "https://cli.gateway.test";

// Claude Code played by fake_claude (found in ~/.local/bin), finished
// sessions left closed.
struct ClaudeTask : testing::HostingFixture {
    std::unique_ptr<testing::CollectedProcess> launchOnline() {
        return HostingFixture::launchOnline({{"TMPDIR", temporary()},
                                             {"VELMORA_CLI_GATEWAY_URL", kGateway},
                                             {"ANTHROPIC_API_KEY", "sk-member"},
                                             {"VELMORA_CLAUDE_NO_OPEN", "1"}});
    }
    std::vector<json> launches() const {
        return testing::transcriptLaunches(testing::readTranscript(home.path() + "/.claude/fake-transcript.jsonl"));
    }
    bool nothingLeft() const { return testing::allLaunchesEnded(launches()) && std::filesystem::is_empty(temporary()); }
    json task(const json& id, const json& params) { return request("voice", id, "device.claude.task", params); }
    json finishedTask() {
        return settled("voice", "device.claude.lastTask", json::object(), "status", "working")["result"];
    }
    static bool hasAnthropicVariable(const json& environment) {
        for (const auto& [name, value] : environment.items()) {
            if (name.rfind("ANTHROPIC_", 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(ClaudeTask, AVoiceRequestBecomesAClaudeCodeTaskThatThePhoneReadsBack) {
    auto app = launchOnline();
    ASSERT_TRUE(app);

    json started = task(1, {{"text", "Build my site"}, {"requestId", "alexa-7"}, {"intelligenceSource", "velmora"},
                            {"intensity", "XHigh "}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"]["status"], "working");
    EXPECT_EQ(started["result"]["model"], "claude-velmora-extra-high");

    json finished = finishedTask();
    EXPECT_EQ(finished["status"], "completed");
    EXPECT_EQ(finished["result"], "Built the app.");
    EXPECT_EQ(finished["deepLink"], "claude://resume?session=task-session-1");
    EXPECT_EQ(json::parse(testing::readFile(home.support("claude-task.json"))), finished);
    EXPECT_EQ(testing::fileMode(home.support("claude-task.json")), 0600u);
    ASSERT_EQ(launches().size(), 1u);
    json launch = launches()[0];
    const json& arguments = launch["arguments"];
    auto model = std::find(arguments.begin(), arguments.end(), "--model");
    ASSERT_NE(model, arguments.end());
    EXPECT_EQ(*(model + 1), "claude-velmora-extra-high");
    EXPECT_EQ(launch["environment"]["ANTHROPIC_BASE_URL"], std::string(kGateway) + "/api/inference/claude");
    EXPECT_EQ(launch["environment"]["ANTHROPIC_AUTH_TOKEN"], "vlm_guest_e2e0123456789");
    EXPECT_EQ(launch["environment"]["ANTHROPIC_MODEL"], "claude-velmora-extra-high");
    EXPECT_EQ(launch["environment"]["ANTHROPIC_CUSTOM_HEADERS"], "X-Velmora-Harness: claude-code");
    EXPECT_FALSE(launch["environment"].contains("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));

    // The same request again: the stored record, and no Claude Code started.
    EXPECT_EQ(task(2, {{"text", "Build my site"}, {"requestId", "alexa-7"}, {"intelligenceSource", "velmora"}})["result"],
              finished);
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(ClaudeTask, ANativeTaskHasNoGatewayAndAnOptionForASessionIsRefused) {
    auto app = launchOnline();
    ASSERT_TRUE(app);

    json refused = task(1, {{"text", "Go on"}, {"sessionId", "--dangerously-skip-permissions"}});
    EXPECT_EQ(refused["error"],
              (json{{"code", -32000}, {"message", "This Claude Code session can't be resumed. Start a new task."}}));
    EXPECT_TRUE(launches().empty());
    EXPECT_FALSE(testing::fileExists(home.support("claude-task.json")));

    json desktop = task(2, {{"text", "Plan it"}, {"intelligenceSource", "claude-desktop"}});
    EXPECT_EQ(desktop["error"], (json{{"code", -32000}, {"message", "Claude Zovovud is not installed on this computer."}}));

    ASSERT_TRUE(task(3, {{"text", "Build my site"}, {"intelligenceSource", "native"}}).contains("result"));
    EXPECT_EQ(finishedTask()["status"], "completed");
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_FALSE(hasAnthropicVariable(launches()[0]["environment"]));
    EXPECT_TRUE(testing::waitUntil([&] { return nothingLeft(); }));
}

}  // namespace
}  // namespace velmora
