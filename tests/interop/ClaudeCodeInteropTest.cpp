#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "chat/VelmoraClaudeOnboarding.hpp"
#include "chat/VelmoraClaudeSubscription.hpp"
#include "device/VelmoraCodexRemoteControl.hpp"
#include "interop/InteropSupport.hpp"
#include "support/ChatTestSupport.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::InteropTools;

// The real Claude Code in a temporary HOME, its model traffic answered by a
// loopback stand-in of the Messages API.
struct ClaudeCodeInterop : ::testing::Test {
    testing::TestPlatform t;
    testing::AnthropicStandIn anthropic{"Hello from the stand-in"};
    testing::LoopbackHttpServer server{anthropic.handler()};

    void SetUp() override {
        VELMORA_REQUIRE_INTEROP_TOOLS();
        std::filesystem::create_directories(t.homePath() + "/tmp");
        t.environment.set("TMPDIR", t.homePath() + "/tmp");
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                 "ANTHROPIC_BASE_URL", "CLAUDE_CODE_OAUTH_TOKEN"}) {
            t.environment.unset(name);
        }
    }
    // A made-up Claude Max sign-in, as Claude Code keeps it.
    void signIn() {
        std::filesystem::create_directories(t.homePath() + "/.claude");
        auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24 * 30))
                           .count();
        testing::writeFile(t.homePath() + "/.claude/.credentials.json",
                           json{{"claudeAiOauth",
                                 {{"accessToken", "sk-ant-oat01-made-up"},
                                  {"refreshToken", "sk-ant-ort01-made-up"},
                                  {"expiresAt", expires},
                                  {"scopes", {"user:inference", "user:profile"}},
                                  {"subscriptionType", "max"}}}}
                               .dump());
    }
    // Claude Code as the chat finds it, sending the Messages API to the stand-in.
    std::string claudeForChat() {
        return testing::offlineWrapper(t.homePath() + "/tools", "claude", InteropTools::claude(),
                                       "ANTHROPIC_BASE_URL=" + server.baseURL() + "\nexport ANTHROPIC_BASE_URL\n");
    }
    std::vector<json> messageRequests() {
        std::vector<json> found;
        for (const auto& request : server.requests()) {
            if (request.method == "POST" && request.path.find("/v1/messages") != std::string::npos) {
                found.push_back(json::parse(request.body, nullptr, false));
            }
        }
        return found;
    }
};

TEST_F(ClaudeCodeInterop, ClaudeChatReportsTheSubscriptionAndStreamsAReply) {
    signIn();
    std::string claude = claudeForChat();
    auto engine = VelmoraClaudeSubscription::create(t.platform, [claude] { return std::optional<std::string>(claude); });

    json status = engine->perform("status", json::object());
    EXPECT_EQ(status["state"], "ready") << status.dump();
    ASSERT_TRUE(status["models"].is_array() && !status["models"].empty()) << status.dump();
    EXPECT_EQ(status["models"][0]["id"], "default");

    testing::startRun(*engine, 'A', "{\"conversation\":[\"Say hello\"]}");
    json run = testing::finishedRun(*engine, 'A');
    EXPECT_EQ(run["state"], "completed") << run.dump();
    EXPECT_EQ(run["text"], "Hello from the stand-in");
    EXPECT_FALSE(run["model"].get<std::string>().empty());
    EXPECT_EQ(run["source"], "subscription:claude");

    // The model was asked with our system prompt, the member's text, and no tools.
    auto requests = messageRequests();
    ASSERT_FALSE(requests.empty());
    const json& asked = requests.back();
    EXPECT_NE(asked.dump().find("You are a teammate in Velmora."), std::string::npos);
    EXPECT_NE(asked.dump().find("Say hello"), std::string::npos);
    EXPECT_TRUE(!asked.contains("tools") || asked["tools"].empty()) << asked["tools"].dump();
    engine->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); }, 60));
}

TEST_F(ClaudeCodeInterop, AClaudeTaskOnVelmoraModelsCompletes) {
    t.environment.set("VELMORA_CLAUDE_BIN", testing::offlineWrapper(t.homePath() + "/tools", "claude", InteropTools::claude()));
    t.environment.set("VELMORA_CLAUDE_NO_OPEN", "1");
    t.environment.set("VELMORA_CLAUDE_WAIT_FOR_COMPLETION", "1");
    t.environment.set("VELMORA_CLI_GATEWAY_URL", server.baseURL());
    t.environment.set("VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_interop");
    t.environment.unset("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED");
    t.platform.config = Config::fromEnvironment(t.environment);
    VelmoraCodexRemoteControl control(t.platform);
    auto answered = std::make_shared<std::promise<DeviceReply>>();
    ASSERT_TRUE(control.handle("device.claude.task", {{"text", "Write hello.txt"}, {"intelligenceSource", "velmora"}},
                               [answered](DeviceReply reply) { answered->set_value(std::move(reply)); }));
    auto future = answered->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    DeviceReply reply = future.get();
    ASSERT_FALSE(reply.error) << reply.error->message;
    EXPECT_EQ(reply.result["status"], "completed") << reply.result.dump();
    EXPECT_EQ(reply.result["result"], "Hello from the stand-in");

    // Claude Code reached the service's models with the access pass.
    bool authorised = false;
    for (const auto& request : server.requests()) {
        if (request.path.rfind("/api/inference/claude/v1/messages", 0) == 0) {
            auto header = request.headers.find("authorization");
            authorised = authorised || (header != request.headers.end() && header->second == "Bearer vlm_guest_interop");
        }
    }
    EXPECT_TRUE(authorised);
}

// Claude Code opens its own page (a callback to a port it listens on) through
// BROWSER; the manual-code address it prints is never opened, and shown only
// where no browser can be opened.
TEST_F(ClaudeCodeInterop, TheSignInOpensOnlyClaudeCodesOwnPage) {
    std::string claude = testing::offlineWrapper(t.homePath() + "/tools", "claude", InteropTools::claude());
    const std::string opened = t.homePath() + "/opened";
    testing::writeFile(t.homePath() + "/browser", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n", true);

    struct Case {
        bool browser;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        if (c.browser) t.environment.set("BROWSER", t.homePath() + "/browser");
        else t.environment.unset("BROWSER");
        std::mutex mutex;
        std::vector<std::string> shown;
        VelmoraClaudeOnboarding flow(t.platform, [claude] { return std::optional<std::string>(claude); },
                                     [&](const std::string& address) {
                                         std::lock_guard lock(mutex);
                                         shown.push_back(address);
                                     });
        EXPECT_EQ(flow.perform("start"), (json{{"status", "pending"}}));
        if (c.browser) {
            // A whole line: the file shows before the browser has written to it.
            EXPECT_TRUE(testing::waitUntil([&] { return testing::fileExists(opened) && testing::readFile(opened).find('\n') != std::string::npos; }, 60));
            std::string pages = testing::readFile(opened);
            EXPECT_NE(pages.find("redirect_uri=http%3A%2F%2Flocalhost"), std::string::npos) << pages;
            EXPECT_EQ(pages.find("platform.claude.com"), std::string::npos) << pages;
        } else {
            EXPECT_TRUE(testing::waitUntil([&] {
                std::lock_guard lock(mutex);
                return !shown.empty();
            }, 60));
        }
        flow.reset();
        std::lock_guard lock(mutex);
        if (c.browser) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_NE(shown[0].find("redirect_uri=https%3A%2F%2Fplatform.claude.com"), std::string::npos) << shown[0];
        }
        EXPECT_TRUE(t.applications.events().empty()) << "we opened an address ourselves";
    }
}

}  // namespace
}  // namespace velmora
