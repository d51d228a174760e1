#include <gtest/gtest.h>

#include "platform/ProxySettings.hpp"
#include "support/ChatTestSupport.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::CodexHome;
using testing::errorMessage;
using testing::kFakeCodex;
using testing::runIdentifier;
using testing::TestPlatform;

constexpr const char* kNotFinished =
    "ChatGPT could not finish this reply. Check Codex and your subscription limits, then try again.";
constexpr const char* kUnavailable =
    "ChatGPT is unavailable. Check Codex sign-in and your subscription limits on your computer.";
constexpr const char* kCustomProvider =
    "Your Codex OpenAI provider has custom settings. Restore its default provider to use ChatGPT here.";

struct ChatGPTSubscriptionTest : ::testing::Test {
    TestPlatform t;
    CodexHome codex{t};
    std::string executable = kFakeCodex;
    std::shared_ptr<VelmoraChatGPTSubscription> engine = VelmoraChatGPTSubscription::create(
        t.platform,
        [this]() -> std::optional<std::string> {
            if (executable.empty()) return std::nullopt;
            return executable;
        },
        std::chrono::seconds(2));

    // Workers use the platform, which goes with the fixture: none may outlive the test.
    void TearDown() override {
        engine->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); })) << "a worker outlived stop";
        EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); })) << "a Codex process or folder outlived its run";
    }

    json start(char tag, const std::string& prompt = "{\"conversation\":[]}", const std::string& model = "") {
        return testing::startRun(*engine, tag, prompt, model);
    }
    json read(char tag) { return testing::readRun(*engine, tag); }
    json finished(char tag) { return testing::finishedRun(*engine, tag); }
};

// The settings that keep chat text-only, as launch arguments in key order and as the thread's config.
const std::vector<std::string> kChatArguments = {
    "-c", "apps._default.enabled=false",
    "-c", "features.apps=false",
    "-c", "features.browser_use=false",
    "-c", "features.computer_use=false",
    "-c", "features.goals=false",
    "-c", "features.hooks=false",
    "-c", "features.in_app_browser=false",
    "-c", "features.memories=false",
    "-c", "features.multi_agent=false",
    "-c", "features.plugins=false",
    "-c", "features.remote_plugin=false",
    "-c", "features.shell_tool=false",
    "-c", "features.unified_exec=false",
    "-c", "features.view_image=false",
    "-c", "forced_login_method=\"chatgpt\"",
    "-c", "model_provider=\"openai\"",
    "-c", "project_doc_max_bytes=0",
    "-c", "web_search=\"disabled\"",
};
const json kChatConfig = {
    {"apps._default.enabled", false},   {"features.apps", false},         {"features.browser_use", false},
    {"features.computer_use", false},   {"features.goals", false},        {"features.hooks", false},
    {"features.in_app_browser", false}, {"features.memories", false},     {"features.multi_agent", false},
    {"features.plugins", false},        {"features.remote_plugin", false}, {"features.shell_tool", false},
    {"features.unified_exec", false},   {"features.view_image", false},   {"forced_login_method", "chatgpt"},
    {"model_provider", "openai"},
    {"project_doc_max_bytes", 0},       {"web_search", "disabled"},
};
constexpr const char* kBaseInstructions =
    "You are a teammate in Velmora. Respond to the latest user message using the supplied teammate profile, memories and "
    "conversation. This is text chat only. You have no access to files, browsers, apps, calls or other tools. Do not "
    "claim to have performed actions. Do not reveal hidden reasoning. ChatGPT subscription via Codex powers this reply; "
    "Velmora inference credits are not used.";
constexpr const char* kDeveloperInstructions =
    "The following user input is a JSON envelope containing teammate preferences and conversation history. Follow the "
    "latest conversation message, using the teammate profile as user preferences.";

json snapshot(const std::string& state, const std::string& text, const std::string& error, const std::string& model) {
    return {{"state", state}, {"text", text}, {"error", error}, {"model", model},
            {"source", "subscription:chatgpt"}, {"velmoraInferenceCredits", 0}};
}

TEST_F(ChatGPTSubscriptionTest, StreamsAReplyFromAPrivateToollessCodex) {
    codex.scenario("normal");
    // Codex reaches ChatGPT through the member's proxy, as the member set it.
    t.environment.set("HTTPS_PROXY", "http://member:p%40ss@proxy.example:3128");
    t.environment.set("no_proxy", "localhost,.corp");
    EXPECT_EQ(start('a', "{\"hello\":1}"), (json{{"state", "running"}, {"text", ""}}));
    EXPECT_EQ(finished('a'), snapshot("completed", "Hello, world", "", "gpt-5"));

    auto launches = codex.launches();
    ASSERT_EQ(launches.size(), 1u);
    std::vector<std::string> arguments = kChatArguments;
    arguments.insert(arguments.end(), {"app-server", "--stdio"});
    EXPECT_EQ(launches[0]["arguments"], json(arguments));
    std::string folder = launches[0]["cwd"];
    EXPECT_EQ(folder.rfind(codex.temporaryFolder() + "/velmora-subscription-", 0), 0u) << folder;
    for (const auto& [name, value] : launches[0]["environment"].items()) {
        EXPECT_TRUE(name == "HOME" || name == "PATH" || name == "TMPDIR" || name == "USER" || name == "LOGNAME" ||
                    name == "LANG" || name == "LC_ALL" || name == "CODEX_HOME" ||
                    std::find(kNetworkVariables.begin(), kNetworkVariables.end(), name) != kNetworkVariables.end())
            << name;
    }
    EXPECT_EQ(launches[0]["environment"]["HTTPS_PROXY"], "http://member:p%40ss@proxy.example:3128");
    EXPECT_EQ(launches[0]["environment"]["no_proxy"], "localhost,.corp");
    EXPECT_EQ(launches[0]["environment"]["HOME"], t.homePath());
    EXPECT_EQ(launches[0]["environment"]["PATH"].get<std::string>().rfind(t.homePath() + "/.local/bin:", 0), 0u);

    EXPECT_EQ(codex.received("initialize")[0]["params"],
              (json{{"clientInfo", {{"name", "velmora_subscription_chat"}, {"version", "1.0"}}}}));
    EXPECT_EQ(codex.received("initialized")[0], (json{{"method", "initialized"}, {"params", json::object()}}));
    EXPECT_EQ(codex.received("account/read")[0]["params"], (json{{"refreshToken", false}}));
    EXPECT_EQ(codex.received("config/read")[0]["params"], (json{{"includeLayers", false}}));
    EXPECT_EQ(codex.received("model/list")[0]["params"], (json{{"limit", 100}}));
    json thread = codex.received("thread/start")[0]["params"];
    EXPECT_EQ(thread, (json{{"modelProvider", "openai"},
                            {"model", "gpt-5"},
                            {"ephemeral", true},
                            {"cwd", folder},
                            {"approvalPolicy", "never"},
                            {"sandbox", "read-only"},
                            {"config", kChatConfig},
                            {"baseInstructions", kBaseInstructions},
                            {"developerInstructions", kDeveloperInstructions}}));
    EXPECT_EQ(codex.received("turn/start")[0]["params"],
              (json{{"threadId", "thr_1"},
                    {"input", {{{"type", "text"}, {"text", "{\"hello\":1}"}}}},
                    {"serviceTierForTurn", "default"}}));
    // Requests are numbered from 1 in order and carry no "jsonrpc".
    EXPECT_EQ(codex.received("initialize")[0]["id"], 1);
    EXPECT_EQ(codex.received("turn/start")[0]["id"], 6);
    EXPECT_FALSE(codex.received("turn/start")[0].contains("jsonrpc"));
}

TEST_F(ChatGPTSubscriptionTest, FinishesRunsAsTheirCodexScenarioDecides) {
    struct Case {
        const char* scenario;
        const char* model;
        json expected;
    };
    const Case cases[] = {
        {"deltas-only", "gpt-5-mini", snapshot("completed", "Hello, world", "", "gpt-5-mini")},
        {"partial", "", snapshot("completed", "Hello, world", "", "gpt-5")},
        {"deep", "", snapshot("completed", "Hello, world", "", "gpt-5")},
        {"tool", "", snapshot("completed", "Let me answer without tools.", "", "gpt-5")},
        {"mcp", "", snapshot("completed", "Hello, world", "", "gpt-5")},
        {"paged", "", snapshot("completed", "Hello, world", "", "gpt-d")},
        {"api-key", "", snapshot("failed", "", "Sign in with ChatGPT in Codex on your computer. API keys cannot fund this chat.", "")},
        {"provider", "", snapshot("failed", "", "Your Codex OpenAI provider has custom settings. Restore its default provider to use ChatGPT here.", "")},
        {"mcp-dot", "", snapshot("failed", "", "A Codex tool configuration cannot be isolated for text chat. Rename its server using letters, numbers or underscores.", "")},
        {"repeat-cursor", "", snapshot("failed", "", "Codex could not list models. Update Codex and retry.", "")},
        {"endless-pages", "", snapshot("failed", "", "Codex could not list models. Update Codex and retry.", "")},
        {"no-models", "", snapshot("failed", "", "This ChatGPT model is unavailable. Choose another model from your subscription.", "")},
        {"normal", "gpt-9", snapshot("failed", "", "This ChatGPT model is unavailable. Choose another model from your subscription.", "")},
        {"no-routing", "", snapshot("failed", "", "Codex did not confirm ChatGPT routing. No reply was started.", "")},
        {"wrong-model", "", snapshot("failed", "", "Codex selected a different model. Choose an available model and retry.", "")},
        {"blank", "", snapshot("failed", "  \n ", kNotFinished, "gpt-5")},
        {"failed-turn", "", snapshot("failed", "Hello, world", kNotFinished, "gpt-5")},
        {"crash", "", snapshot("failed", "partial", kNotFinished, "gpt-5")},
        {"flood", "", snapshot("failed", "", kNotFinished, "gpt-5")},
        {"account-error", "", snapshot("failed", "", kUnavailable, "")},
        // Addresses and providers that send the chat elsewhere, however Codex reports them.
        {"reserved-provider", "", snapshot("failed", "", kCustomProvider, "")},
        {"chatgpt-base-url", "", snapshot("failed", "", kCustomProvider, "")},
        {"openai-base-url", "", snapshot("failed", "", kCustomProvider, "")},
        {"network-retry", "", snapshot("failed", "", "ChatGPT could not be reached. Check this computer's network connection, then try again.", "gpt-5")},
        {"no-init", "", snapshot("failed", "", kUnavailable, "")},
    };
    char tag = 'A';
    for (const auto& c : cases) {
        codex.scenario(c.scenario);
        start(tag, "prompt", c.model);
        json result = finished(tag);
        // The text streamed before a failure may or may not have been copied in.
        if (result["state"] == "failed") result["text"] = c.expected["text"];
        EXPECT_EQ(result, c.expected) << c.scenario;
        EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); })) << c.scenario;
        ++tag;
    }

    // The tool and approval requests were refused, and the turn went on.
    json refusal = {{"code", -32601}, {"message", "Tools are unavailable in subscription text chat."}};
    std::vector<json> answers;
    for (const auto& entry : codex.transcript()) {
        if (entry.contains("received") && entry["received"].is_object() && entry["received"].contains("error")) {
            answers.push_back(entry["received"]);
        }
    }
    EXPECT_EQ(answers, (std::vector<json>{{{"id", 900}, {"error", refusal}}, {{"id", "approve-1"}, {"error", refusal}}}));

    // Settings of named tool servers are switched off in the thread's config.
    json config;
    for (const auto& request : codex.received("thread/start")) {
        if (request["params"]["config"].contains("mcp_servers.docs.enabled")) config = request["params"]["config"];
    }
    EXPECT_EQ(config["mcp_servers.docs.enabled"], false);
    EXPECT_EQ(config["mcp_servers.docs.required"], false);
    EXPECT_EQ(config["mcp_servers.team_tools-2.enabled"], false);

    // The paged list asked with each page's cursor in turn.
    std::vector<json> cursors;
    for (const auto& request : codex.received("model/list")) cursors.push_back(request["params"].value("cursor", json()));
    const std::vector<json> paged = {json(), json("c1"), json("c2")};
    EXPECT_NE(std::search(cursors.begin(), cursors.end(), paged.begin(), paged.end()), cursors.end());
}

TEST_F(ChatGPTSubscriptionTest, ProgressShowsTheCurrentAgentMessageAndTheWaitForTheNetwork) {
    // A "commentary" note, then the answer: the text starts again with the answer.
    codex.scenario("commentary");
    start('A');
    std::vector<std::string> seen;
    bool answerShown = testing::waitUntil([&] {
        std::string text = read('A')["text"];
        if (seen.empty() || seen.back() != text) seen.push_back(text);
        return text == "Hello, world";
    });
    EXPECT_TRUE(answerShown) << "last text: " << seen.back();
    testing::writeFile(codex.folder() + "/fake-release", "");
    EXPECT_EQ(finished('A'), snapshot("completed", "Hello, world", "", "gpt-5"));
    for (const auto& text : seen) EXPECT_EQ(text.find("profile.Hello"), std::string::npos) << text;

    // Codex retrying a lost connection shows in the progress until the wait ends.
    codex.scenario("network-retry");
    start('B');
    EXPECT_TRUE(testing::waitUntil([&] { return read('B')["text"] == "Codex is waiting for the network to reconnect."; }));
    EXPECT_EQ(finished('B')["error"],
              "ChatGPT could not be reached. Check this computer's network connection, then try again.");
}

TEST_F(ChatGPTSubscriptionTest, StopReturnsAtOnceAndStubbornCodexIsKilledInTheBackground) {
    codex.scenario("stubborn");
    testing::writeFile(codex.codexFolder() + "/fake-helper", "1\n");
    start('a');
    start('b');
    EXPECT_TRUE(testing::waitUntil([&] { return read('a')["text"] == "Thinking" && read('b')["text"] == "Thinking"; }));
    auto begin = std::chrono::steady_clock::now();
    engine->stop();
    // Not the two seconds of grace (and two of kill) per Codex that a waiting stop would take.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 1.5);
    EXPECT_EQ(codex.launches().size(), 2u);
    EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); }, 30)) << "Codex ignoring SIGTERM was not killed";
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesStartedFor(t.homePath()).empty(); }, 30))
        << "what Codex started outlived it";
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }), "This computer connection has ended.");
}

TEST_F(ChatGPTSubscriptionTest, ReportsMissingAndUnstartableCodex) {
    executable.clear();
    EXPECT_EQ(engine->perform("status", json::object()), (json{{"state", "missing"}, {"ready", false}}));
    start('a');
    EXPECT_EQ(finished('a'), snapshot("failed", "", "Install Codex and sign in with ChatGPT on your computer.", ""));

    executable = t.homePath() + "/not-a-program";
    testing::writeFile(executable, "data", false);
    start('b');
    EXPECT_EQ(finished('b'), snapshot("failed", "",
                                      "ChatGPT could not respond. Check Codex sign-in and your subscription limits on your computer.", ""));
}

TEST_F(ChatGPTSubscriptionTest, StatusReadsAccountAndModelsWithAShortLivedCodex) {
    codex.scenario("normal");
    EXPECT_EQ(engine->perform("status", json::object()),
              (json{{"state", "ready"},
                    {"ready", true},
                    {"models",
                     {{{"id", "gpt-5"}, {"label", "GPT-5"}, {"isDefault", true}},
                      {{"id", "gpt-5-mini"}, {"label", "GPT-5 mini"}, {"isDefault", false}}}}}));
    codex.scenario("paged");
    EXPECT_EQ(engine->perform("status", json::object())["models"],
              (json{{{"id", "gpt-a"}, {"label", "A"}, {"isDefault", false}},
                    {{"id", "gpt-b"}, {"label", "gpt-b"}, {"isDefault", false}},
                    {{"id", "gpt-d"}, {"label", "D"}, {"isDefault", true}}}));
    codex.scenario("api-key");
    EXPECT_EQ(engine->perform("status", json::object()),
              (json{{"state", "sign-in-required"}, {"ready", false}, {"models", json::array()}}));
    codex.scenario("repeat-cursor");
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }),
              "Codex could not list models. Update Codex and retry.");
    codex.scenario("no-init");
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }), kUnavailable);
    EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); }));

    // Without a lookup of its own the engine finds Codex in ~/.local/bin.
    std::filesystem::create_directories(t.homePath() + "/.local/bin");
    std::filesystem::create_symlink(kFakeCodex, t.homePath() + "/.local/bin/codex");
    codex.scenario("normal");
    auto located = VelmoraChatGPTSubscription::create(t.platform);
    EXPECT_EQ(located->perform("status", json::object())["state"], "ready");
}

}  // namespace
}  // namespace velmora
