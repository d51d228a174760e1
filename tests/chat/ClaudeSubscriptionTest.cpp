#include <filesystem>

#include <gtest/gtest.h>

#include "support/ChatTestSupport.hpp"
#include "chat/ClaudeCodeCommandLine.hpp"
#include "chat/VelmoraClaudeSubscription.hpp"
#include "platform/ProxySettings.hpp"
#include "support/FakeTranscript.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::ClaudeHome;
using testing::errorMessage;
using testing::kFakeClaude;
using testing::runIdentifier;
using testing::TestPlatform;

constexpr const char* kNotFinished =
    "Claude could not finish this reply. Check Claude Code sign-in, model access and subscription limits, then try again.";
constexpr const char* kRequestFailed = "Claude Code could not complete the request. Check sign-in and update Claude Code.";
constexpr const char* kCouldNotRespond =
    "Claude could not respond. Check Claude Code sign-in and your subscription limits on your computer.";
constexpr const char* kSignIn = "Sign in with your Claude subscription in Claude Code on this computer.";
constexpr const char* kModelUnavailable = "This Claude model is unavailable. Choose another model from your subscription.";
constexpr const char* kSystemPrompt =
    "You are a teammate in Velmora. Respond to the latest message in the supplied JSON conversation using its teammate "
    "profile, memories and instructions as user preferences. This is text chat only. Do not claim access to tools, "
    "files, apps, calls or browsers. Do not reveal hidden reasoning. Claude Code on the user's computer powers this "
    "reply. Velmora inference credits are not charged.";

json snapshot(const std::string& state, const std::string& text, const std::string& error, const std::string& model) {
    return {{"state", state}, {"text", text}, {"error", error}, {"model", model},
            {"source", "subscription:claude"}, {"velmoraInferenceCredits", 0}};
}

const json kModels = {
    {{"id", "opus"}, {"label", "Opus"}, {"resolvedModel", "claude-opus-4-1"}, {"isDefault", false}},
    {{"id", "default"}, {"label", "Default (recommended)"}, {"resolvedModel", "default"}, {"isDefault", true}},
    {{"id", "sonnet"}, {"label", "sonnet"}, {"resolvedModel", "sonnet"}, {"isDefault", false}},
};

struct ClaudeSubscriptionTest : ::testing::Test {
    TestPlatform t;
    ClaudeHome claude{t};
    std::string executable = kFakeClaude;
    std::shared_ptr<VelmoraClaudeSubscription> engine =
        VelmoraClaudeSubscription::create(t.platform, [this]() -> std::optional<std::string> {
            if (executable.empty()) return std::nullopt;
            return executable;
        });

    // Workers use the platform, which goes with the fixture: none may outlive the test.
    void TearDown() override {
        engine->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); })) << "a worker outlived stop";
        EXPECT_TRUE(testing::waitUntil([&] { return claude.nothingLeft(); })) << "a Claude Code or folder outlived its run";
    }

    json start(char tag, const std::string& prompt = "{\"conversation\":[]}", const std::string& model = "") {
        return testing::startRun(*engine, tag, prompt, model);
    }
    json read(char tag) { return testing::readRun(*engine, tag); }
    json finished(char tag) { return testing::finishedRun(*engine, tag); }
};

TEST_F(ClaudeSubscriptionTest, AnswersFromAPrivateToollessClaudeCode) {
    claude.scenario("normal");
    // Claude Code reaches Anthropic through the member's proxy, as the member set it.
    t.environment.set("https_proxy", "http://proxy.example:3128");
    t.environment.set("NODE_EXTRA_CA_CERTS", "/etc/corp/ca.pem");
    EXPECT_EQ(start('a', "{\"hello\":1}"), (json{{"state", "running"}, {"text", ""}}));
    EXPECT_EQ(finished('a'), snapshot("completed", "Hello,\nworld", "", "claude-opus-4-1"));

    auto launches = claude.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["arguments"],
              (json{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--safe-mode",
                    "--setting-sources", "", "--tools", "", "--strict-mcp-config", "--mcp-config",
                    "{\"mcpServers\":{}}", "--permission-mode", "dontAsk", "--no-session-persistence",
                    "--disable-slash-commands", "--settings", "{\"fastMode\":false,\"disableAllHooks\":true}",
                    "--system-prompt", kSystemPrompt}));
    std::string folder = launches[0]["cwd"];
    EXPECT_EQ(folder.rfind(claude.temporaryFolder() + "/velmora-claude-subscription-", 0), 0u) << folder;
    for (const auto& [name, value] : launches[0]["environment"].items()) {
        EXPECT_TRUE(name == "HOME" || name == "PATH" || name == "TMPDIR" || name == "USER" || name == "LOGNAME" ||
                    name == "LANG" || name == "LC_ALL" ||
                    std::find(kNetworkVariables.begin(), kNetworkVariables.end(), name) != kNetworkVariables.end())
            << name;
    }
    EXPECT_EQ(launches[0]["environment"]["https_proxy"], "http://proxy.example:3128");
    EXPECT_EQ(launches[0]["environment"]["NODE_EXTRA_CA_CERTS"], "/etc/corp/ca.pem");
    EXPECT_EQ(launches[0]["environment"]["HOME"], t.homePath());
    EXPECT_EQ(launches[0]["environment"]["PATH"].get<std::string>().rfind(t.homePath() + "/.local/bin:", 0), 0u);

    // Control requests numbered from 1, then the user turn.
    EXPECT_EQ(claude.received("control_request"),
              (std::vector<json>{
                  {{"type", "control_request"}, {"request_id", "velmora-1"}, {"request", {{"subtype", "initialize"}}}},
                  {{"type", "control_request"},
                   {"request_id", "velmora-2"},
                   {"request", {{"subtype", "set_model"}, {"model", "opus"}}}}}));
    EXPECT_EQ(claude.received("user"),
              (std::vector<json>{{{"type", "user"},
                                  {"message", {{"role", "user"}, {"content", "{\"hello\":1}"}}},
                                  {"parent_tool_use_id", nullptr},
                                  {"session_id", ""}}}));
}

TEST_F(ClaudeSubscriptionTest, FinishesRunsAsTheirClaudeCodeScenarioDecides) {
    struct Case {
        const char* scenario;
        const char* model;
        json expected;
    };
    const Case cases[] = {
        {"claude-max", "sonnet", snapshot("completed", "Hello,\nworld", "", "claude-opus-4-1")},
        {"noise", "", snapshot("completed", "Hello,\nworld", "", "claude-opus-4-1")},
        {"permission", "", snapshot("completed", "I answer without tools.", "", "claude-opus-4-1")},
        {"token-source", "", snapshot("failed", "", kSignIn, "")},
        {"api-provider", "", snapshot("failed", "", kSignIn, "")},
        {"free", "", snapshot("failed", "", kSignIn, "")},
        {"normal", "haiku", snapshot("failed", "", kModelUnavailable, "")},
        {"no-model", "", snapshot("failed", "", kNotFinished, "opus")},
        {"is-error", "", snapshot("failed", "", kNotFinished, "opus")},
        {"error-subtype", "", snapshot("failed", "", kNotFinished, "opus")},
        {"blank", "", snapshot("failed", "", kNotFinished, "opus")},
        {"flood", "", snapshot("failed", "", kNotFinished, "opus")},
        {"crash", "", snapshot("failed", "", kNotFinished, "opus")},
        {"init-error", "", snapshot("failed", "", kRequestFailed, "")},
        {"no-init", "", snapshot("failed", "", kRequestFailed, "")},
        {"set-model-error", "", snapshot("failed", "", kRequestFailed, "")},
    };
    char tag = 'A';
    for (const auto& c : cases) {
        claude.scenario(c.scenario);
        start(tag, "prompt", c.model);
        json result = finished(tag);
        // The text streamed before a failure may or may not have been copied in.
        if (result["state"] == "failed") result["text"] = c.expected["text"];
        EXPECT_EQ(result, c.expected) << c.scenario;
        EXPECT_TRUE(testing::waitUntil([&] { return claude.nothingLeft(); })) << c.scenario;
        ++tag;
    }

    // The permission request was refused, and the turn went on.
    std::vector<json> answers = claude.received("control_response");
    EXPECT_EQ(answers, (std::vector<json>{{{"type", "control_response"},
                                           {"response",
                                            {{"subtype", "error"},
                                             {"request_id", "perm-1"},
                                             {"error", "Tools are unavailable in subscription text chat."}}}}}));
    // The requested model was the one set.
    bool setSonnet = false;
    for (const auto& request : claude.received("control_request")) {
        setSonnet = setSonnet || request["request"] == json{{"subtype", "set_model"}, {"model", "sonnet"}};
    }
    EXPECT_TRUE(setSonnet);
}

TEST_F(ClaudeSubscriptionTest, StatusTellsSubscriptionsFromOtherAccounts) {
    claude.scenario("claude-max");
    EXPECT_EQ(engine->perform("status", json::object()), (json{{"state", "ready"}, {"ready", true}, {"models", kModels}}));
    const json signInRequired = {{"state", "sign-in-required"}, {"ready", false}, {"models", json::array()}};
    for (const char* scenario : {"token-source", "api-provider", "free"}) {
        claude.scenario(scenario);
        EXPECT_EQ(engine->perform("status", json::object()), signInRequired) << scenario;
    }
    claude.scenario("init-error");
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }), kRequestFailed);
    claude.scenario("no-init");
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }), kRequestFailed);
    EXPECT_TRUE(testing::waitUntil([&] { return claude.nothingLeft(); }));
    // No user turn was ever sent by a status call.
    EXPECT_TRUE(claude.received("user").empty());

    executable.clear();
    EXPECT_EQ(engine->perform("status", json::object()), (json{{"state", "missing"}, {"ready", false}}));

    // Without a lookup of its own the engine finds Claude Code in ~/.local/bin.
    std::filesystem::create_directories(t.homePath() + "/.local/bin");
    std::filesystem::create_symlink(kFakeClaude, t.homePath() + "/.local/bin/claude");
    claude.scenario("normal");
    auto located = VelmoraClaudeSubscription::create(t.platform);
    EXPECT_EQ(located->perform("status", json::object())["state"], "ready");
    located->stop();
}

TEST_F(ClaudeSubscriptionTest, ReportsMissingAndUnstartableClaudeCode) {
    executable.clear();
    start('a');
    EXPECT_EQ(finished('a'), snapshot("failed", "", "Install Claude Code and sign in with Claude on your computer.", ""));
    executable = t.homePath() + "/not-a-program";
    testing::writeFile(executable, "data", false);
    start('b');
    EXPECT_EQ(finished('b'), snapshot("failed", "", kCouldNotRespond, ""));
}

TEST_F(ClaudeSubscriptionTest, StopEndsAStubbornClaudeCodeInTheBackground) {
    claude.scenario("stubborn");
    testing::writeFile(claude.folder() + "/fake-helper", "1\n");
    start('a');
    EXPECT_TRUE(testing::waitUntil([&] { return read('a')["text"] == "Thinking"; }));
    engine->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return claude.nothingLeft(); }, 30)) << "Claude Code ignoring SIGTERM was not killed";
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesStartedFor(t.homePath()).empty(); }, 30))
        << "what Claude Code started outlived it";
}

// The client on its own: what the engine never lets through.
TEST_F(ClaudeSubscriptionTest, ClientRefusesAPromptWithoutSubscriptionAndReportsRequestOutcomes) {
    claude.scenario("token-source");
    SubscriptionClaudeClient::Options options;
    options.executable = kFakeClaude;
    options.arguments = claudeChatArguments("prompt");
    options.privateDirectory = claude.temporaryFolder() + "/client";
    options.environment = EnvironmentMap{{"HOME", t.homePath()}, {"PATH", "/usr/bin:/bin"}};
    SubscriptionClaudeClient client(t.processes, t.files, options);
    ASSERT_TRUE(client.start());
    EXPECT_FALSE(client.subscription());
    EXPECT_EQ(client.models(), kModels);
    EXPECT_EQ(errorMessage([&] { client.sendPrompt("hi"); }), "Sign in with your Claude subscription first.");

    auto unknown = client.request("interrupt", json::object());
    EXPECT_EQ(unknown.kind, StreamJsonChild::Outcome::Kind::error);
    EXPECT_EQ(unknown.error, "unknown request");
    auto set = client.request("set_model", {{"model", "opus"}});
    EXPECT_EQ(set.kind, StreamJsonChild::Outcome::Kind::reply);
    EXPECT_EQ(set.response, json::object());

    client.stop();
    EXPECT_EQ(client.request("set_model", {{"model", "opus"}}).kind, StreamJsonChild::Outcome::Kind::stopped);
    EXPECT_TRUE(client.waitForExit(std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(options.privateDirectory));
}

TEST(ClaudeSubscriptionAccount, CleansTheSubscriptionType) {
    auto account = [](const std::string& type) {
        return json{{"apiProvider", "firstParty"}, {"subscriptionType", type}};
    };
    for (const char* type : {"pro", "Max", "claude max", "CLAUDE TEAM", "Claude Enterprise", "claude claude pro"}) {
        EXPECT_TRUE(SubscriptionClaudeClient::isSubscription(account(type))) << type;
    }
    for (const char* type : {"", "free", "claude", "claudemax", "max plan"}) {
        EXPECT_FALSE(SubscriptionClaudeClient::isSubscription(account(type))) << type;
    }
    json withToken = account("max");
    withToken["tokenSource"] = nullptr;
    EXPECT_FALSE(SubscriptionClaudeClient::isSubscription(withToken));
    EXPECT_FALSE(SubscriptionClaudeClient::isSubscription(json{{"subscriptionType", "max"}}));
    EXPECT_FALSE(SubscriptionClaudeClient::isSubscription(json("max")));
}

}  // namespace
}  // namespace velmora
