#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "handoff/HandoffTestSupport.hpp"
#include "integrations/AccessPass.hpp"

namespace velmora {
namespace {

using nlohmann::json;

const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";

struct RunClaudeTaskTest : ::testing::Test {
    testing::TestPlatform t;
    std::unique_ptr<VelmoraCodexRemoteControl> control;

    void SetUp() override {
        std::filesystem::create_directories(t.homePath() + "/.claude");
        std::filesystem::create_directories(t.homePath() + "/tmp");
        t.environment.set("TMPDIR", t.homePath() + "/tmp");
        t.environment.set("VELMORA_CLAUDE_BIN", kFakeClaude);
        t.environment.set("VELMORA_CLAUDE_NO_OPEN", "1");
        t.environment.set("VELMORA_CLAUDE_WAIT_FOR_COMPLETION", "1");
        t.environment.unset("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED");
        control = std::make_unique<VelmoraCodexRemoteControl>(t.platform);
    }
    DeviceReply call(const std::string& method, const json& params) {
        auto answered = std::make_shared<std::promise<DeviceReply>>();
        EXPECT_TRUE(control->handle(method, params, [answered](DeviceReply reply) { answered->set_value(std::move(reply)); }));
        auto future = answered->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << method;
        return future.get();
    }
    std::string stateFile() const { return t.homePath() + "/Library/Application Support/Velmora/claude-task.json"; }
    bool claudeCodeStarted() const { return std::filesystem::exists(t.homePath() + "/.claude/fake-transcript.jsonl"); }
};

TEST_F(RunClaudeTaskTest, LastTaskAnswersEvenBeforeAnyTask) {
    DeviceReply reply = call("device.claude.lastTask", json::object());
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.result, json::object());
}

TEST_F(RunClaudeTaskTest, WithoutClaudeZovovudOnlyItsOwnTasksAreRefused) {
    for (const char* source : {"claude-desktop", "Zovovud"}) {
        DeviceReply refused = call("device.claude.task", {{"text", "Plan it"}, {"intelligenceSource", source}});
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(*refused.error, Error("VelmoraBarCodexControl", 1, "Claude Zovovud is not installed on this computer."));
    }
    DeviceReply unknown = call("device.claude.task", {{"text", "Plan it"}, {"intensity", "ultra"}});
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->message, "Choose Low, Medium, High, Extra High or Pro.");
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_FALSE(claudeCodeStarted());

    // Claude Code tasks go on: the intensity defaults to high, the source is normalised.
    DeviceReply reply = call("device.claude.task", {{"text", "Build it"}, {"intelligenceSource", "something"}});
    ASSERT_FALSE(reply.error) << reply.error->message;
    EXPECT_EQ(reply.result["status"], "completed");
    EXPECT_EQ(reply.result["intensity"], "high");
    EXPECT_EQ(reply.result["intelligenceSource"], "native");
    EXPECT_EQ(call("device.claude.lastTask", json::object()).result, reply.result);
}

TEST_F(RunClaudeTaskTest, WithClaudeZovovudSwitchedOffANativeTaskChangesNothing) {
    t.environment.set("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1");
    DeviceReply reply = call("device.claude.task", {{"text", "Build it"}, {"intensity", "low"}});
    ASSERT_FALSE(reply.error) << reply.error->message;
    EXPECT_EQ(reply.result["status"], "completed");
    EXPECT_EQ(reply.result["intensity"], "low");
    EXPECT_TRUE(t.applications.events().empty());
}

TEST_F(RunClaudeTaskTest, ClaudeZovovudsProviderFollowsTheRequest) {
    t.environment.set("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1");
    t.environment.set("VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_router");
    ClaudeZovovudRouter router({accessPassFacilities(t.platform), t.applications, t.clock});
    ASSERT_EQ(router.state(), ClaudeZovovudState::off());

    DeviceReply velmora = call("device.claude.task", {{"text", "Build it"}, {"intelligenceSource", "velmora"}});
    ASSERT_FALSE(velmora.error) << velmora.error->message;
    EXPECT_EQ(velmora.result["status"], "completed");
    EXPECT_EQ(router.state(), ClaudeZovovudState::on());

    DeviceReply native = call("device.claude.task", {{"text", "Build it"}, {"intelligenceSource", "native"}});
    ASSERT_FALSE(native.error) << native.error->message;
    EXPECT_EQ(router.state(), ClaudeZovovudState::off());
    // Restarted without being reopened.
    for (const auto& event : t.applications.events()) EXPECT_NE(event.rfind("open ", 0), 0u) << event;
}

}  // namespace
}  // namespace velmora
