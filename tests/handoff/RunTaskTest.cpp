#include <gtest/gtest.h>

#include <future>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "handoff/HandoffTestSupport.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// A stand-in "codex-velmora" keeping its setting in ~/wrapper-state and
// logging each call.
constexpr const char* kWrapper = R"SH(#!/bin/sh
echo "$*" >> "$HOME/wrapper-calls"
case "$1" in
status) echo "Codex default: $(cat "$HOME/wrapper-state" 2>/dev/null || echo OpenAI)" ;;
on) printf 'Velmora \302\267 %s\n' "$2" > "$HOME/wrapper-state" ;;
off) rm -f "$HOME/wrapper-state" ;;
esac
)SH";

struct RunTaskTest : ::testing::Test {
    testing::HandoffPlatform h;
    std::unique_ptr<VelmoraCodexRemoteControl> control;

    void SetUp() override {
        h.t.environment.set("VELMORA_CODEX_BIN", testing::kFakeCodexTask);
        h.t.environment.set("VELMORA_CODEX_NO_OPEN", "1");
        h.t.environment.set("VELMORA_CODEX_WAIT_FOR_COMPLETION", "1");
        h.configure({{"turn", {{"finishAfter", 2}}}});
        control = std::make_unique<VelmoraCodexRemoteControl>(h.platform);
    }
    void TearDown() override {
        control.reset();
        EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }));
    }
    void installWrapper(const std::string& setting = "") {
        testing::writeFile(h.t.homePath() + "/.local/bin/codex-velmora", kWrapper, true);
        if (!setting.empty()) testing::writeFile(h.t.homePath() + "/wrapper-state", setting + "\n");
    }
    std::string calls() const {
        std::string path = h.t.homePath() + "/wrapper-calls";
        return testing::fileExists(path) ? testing::readFile(path) : "";
    }
    DeviceReply call(const std::string& method, const json& params) {
        auto answered = std::make_shared<std::promise<DeviceReply>>();
        EXPECT_TRUE(control->handle(method, params, [answered](DeviceReply reply) { answered->set_value(std::move(reply)); }));
        auto future = answered->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << method;
        return future.get();
    }
};

TEST_F(RunTaskTest, LastTaskAnswersEvenBeforeAnyTask) {
    DeviceReply reply = call("device.codex.lastTask", json::object());
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.result, json::object());
}

TEST_F(RunTaskTest, RefusesWithoutTheWrapperOrWithAnUnknownIntensity) {
    DeviceReply missing = call("device.codex.task", {{"text", "Ship it"}});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(*missing.error, Error("VelmoraBarCodexControl", 1, "Install Velmora Zovovud on this computer first."));
    installWrapper();
    DeviceReply unknown = call("device.codex.task", {{"text", "Ship it"}, {"intensity", "ultra"}});
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->message, "Choose Low, Medium, High, Extra High or Pro.");
    EXPECT_TRUE(h.launches().empty());
}

TEST_F(RunTaskTest, PreparesCodexIntelligenceBeforeTheTask) {
    struct Case {
        std::string setting;  // the wrapper's setting before the task
        json params;
        std::string calls;    // the wrapper calls the preparation made
        std::string intensity;
        std::string source;
    };
    const Case cases[] = {
        // Native while Velmora is on: switched off, keeping the current intensity.
        {"Velmora \302\267 Pro", {{"intelligenceSource", "native"}}, "status\nstatus\noff\nstatus\n", "pro", "native"},
        // Velmora on at the same intensity: no switch (a running Codex would be restarted).
        {"Velmora \302\267 High", {{"intelligenceSource", "velmora"}, {"intensity", "high"}}, "status\n", "high", "velmora"},
        // Velmora off: switched on at the intensity asked for.
        {"", {{"intelligenceSource", "Velmora"}, {"intensity", "XHigh "}}, "status\nstatus\non extra-high\nstatus\n",
         "extra-high", "velmora"},
        // Native while off: nothing changes; the intensity defaults to high.
        {"", {{"intelligenceSource", "something"}}, "status\n", "high", "native"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(h.t.homePath() + "/wrapper-calls");
        std::filesystem::remove(h.t.homePath() + "/wrapper-state");
        installWrapper(c.setting);
        json params = c.params;
        params["text"] = "Ship it";
        DeviceReply reply = call("device.codex.task", params);
        ASSERT_FALSE(reply.error) << reply.error->message;
        EXPECT_EQ(calls(), c.calls) << c.params.dump();
        EXPECT_EQ(reply.result["intensity"], c.intensity) << c.params.dump();
        EXPECT_EQ(reply.result["intelligenceSource"], c.source) << c.params.dump();
        EXPECT_EQ(reply.result["status"], "completed");
        EXPECT_EQ(call("device.codex.lastTask", json::object()).result, reply.result);
    }
}

}  // namespace
}  // namespace velmora
