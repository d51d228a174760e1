#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "chat/VelmoraChatGPTOnboarding.hpp"
#include "chat/VelmoraChatGPTSubscription.hpp"
#include "handoff/CodexAppServerClient.hpp"
#include "interop/InteropSupport.hpp"
#include "platform/Base64.hpp"
#include "support/ChatTestSupport.hpp"
#include "support/CollectedProcess.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::InteropTools;

constexpr const char* kCustomProvider =
    "Your Codex OpenAI provider has custom settings. Restore its default provider to use ChatGPT here.";
constexpr const char* kUnavailable =
    "ChatGPT is unavailable. Check Codex sign-in and your subscription limits on your computer.";

std::string base64Url(const json& value) { return base64URLUnpadded(value.dump()); }

// The real Codex CLI in a temporary HOME, offline: every connection but
// loopback is refused.
struct CodexInterop : ::testing::Test {
    testing::TestPlatform t;
    std::string codex;

    void SetUp() override {
        VELMORA_REQUIRE_INTEROP_TOOLS();
        std::filesystem::create_directories(t.homePath() + "/tmp");
        std::filesystem::create_directories(t.homePath() + "/.codex");
        t.environment.set("TMPDIR", t.homePath() + "/tmp");
        for (const char* name : {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"}) {
            t.environment.unset(name);
        }
        codex = testing::offlineWrapper(t.homePath() + "/tools", "codex", InteropTools::codex());
    }
    // A made-up ChatGPT sign-in, as Codex keeps it in auth.json.
    void signIn() {
        auto now = std::chrono::system_clock::now();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        json auth = {{"chatgpt_plan_type", "plus"}, {"chatgpt_account_id", "acct-interop"},
                     {"chatgpt_user_id", "user-interop"}, {"user_id", "user-interop"}};
        std::string header = base64Url(json{{"alg", "RS256"}, {"typ", "JWT"}});
        std::string idToken = header + "." +
                              base64Url(json{{"iss", "https://auth.openai.com"}, {"sub", "user-interop"},
                                             {"email", "member@example.com"}, {"email_verified", true},
                                             {"exp", seconds + 30 * 86400}, {"iat", seconds},
                                             {"https://api.openai.com/auth", auth}}) +
                              ".c2lnbmF0dXJl";
        std::string accessToken =
            header + "." + base64Url(json{{"exp", seconds + 30 * 86400}, {"https://api.openai.com/auth", auth}}) + ".c2ln";
        testing::writeFile(t.homePath() + "/.codex/auth.json",
                           json{{"OPENAI_API_KEY", nullptr},
                                {"tokens", {{"id_token", idToken}, {"access_token", accessToken},
                                            {"refresh_token", "rt-made-up"}, {"account_id", "acct-interop"}}},
                                {"last_refresh", isoTime(now)}}
                               .dump());
    }
    static std::string isoTime(std::chrono::system_clock::time_point time) {
        std::time_t seconds = std::chrono::system_clock::to_time_t(time);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
        return text;
    }
    std::shared_ptr<VelmoraChatGPTSubscription> chat() {
        return VelmoraChatGPTSubscription::create(t.platform, [this] { return std::optional<std::string>(codex); });
    }
    // Output of the real tool run with `arguments` in the temporary HOME.
    std::string run(const std::vector<std::string>& arguments) {
        testing::CollectedProcess process(
            codex, arguments,
            EnvironmentMap{{"HOME", t.homePath()}, {"PATH", t.environment.get("PATH").value_or("/usr/bin:/bin")}});
        EXPECT_TRUE(process.child->waitForExit(std::chrono::seconds(120)));
        return process.output();
    }
};

TEST_F(CodexInterop, ChatGPTStatusAsksASignedOutMemberToSignIn) {
    auto engine = chat();
    EXPECT_EQ(engine->perform("status", json::object()),
              (json{{"state", "sign-in-required"}, {"ready", false}, {"models", json::array()}}));
    engine->stop();
}

// Settings that send the chat elsewhere are refused with the custom-provider
// message however this Codex reports them; a plain signed-in Codex without
// its service is merely unavailable.
TEST_F(CodexInterop, ChatRefusesCustomAddressesAndProviders) {
    signIn();
    struct Case {
        const char* name;
        const char* configuration;
        const char* error;
    } cases[] = {
        {"openai_base_url", "openai_base_url = \"http://127.0.0.1:9/v1\"\n", kCustomProvider},
        {"chatgpt_base_url", "chatgpt_base_url = \"http://127.0.0.1:9/backend-api/\"\n", kCustomProvider},
        {"reserved provider", "[model_providers.openai]\nname = \"proxy\"\nbase_url = \"http://127.0.0.1:9/v1\"\n",
         kCustomProvider},
        {"plain", "", kUnavailable},
    };
    auto engine = chat();
    char tag = 'A';
    for (const auto& c : cases) {
        testing::writeFile(t.homePath() + "/.codex/config.toml", c.configuration);
        testing::startRun(*engine, tag);
        json run = testing::finishedRun(*engine, tag);
        EXPECT_EQ(run["state"], "failed") << c.name;
        EXPECT_EQ(run["error"], c.error) << c.name;
        ++tag;
    }
    engine->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); }, 60));
}

// Every feature the chat switches off is one this Codex knows, "view_image"
// (which reads a local file the model names and uploads it) among them: a
// renamed feature would otherwise stay on unnoticed.
TEST_F(CodexInterop, EveryFeatureTheChatSwitchesOffExists) {
    std::string listed = run({"features", "list"});
    std::set<std::string> features;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        if (words >> name) features.insert(name);
    }
    ASSERT_TRUE(features.count("view_image")) << listed;
    EXPECT_EQ(VelmoraChatGPTSubscription::chatConfiguration().value("features.view_image", true), false);
    for (const auto& [key, value] : VelmoraChatGPTSubscription::chatConfiguration().items()) {
        if (key.rfind("features.", 0) != 0) continue;
        EXPECT_TRUE(features.count(key.substr(9))) << key << " is not a feature of this Codex";
        EXPECT_EQ(value, false) << key;
    }
}

// Each server request this Codex can send is answered in the shape its
// generated schema gives: the required members are there, and a decision or
// action is one the schema lists.
TEST_F(CodexInterop, TaskAnswersToServerRequestsFitTheGeneratedSchema) {
    std::string out = t.homePath() + "/schema";
    run({"app-server", "generate-json-schema", "--out", out});
    std::ifstream requestsFile(out + "/ServerRequest.json");
    json requests = json::parse(requestsFile, nullptr, false);
    ASSERT_TRUE(requests.is_object() && requests.contains("oneOf")) << "no ServerRequest.json in " << out;
    int checked = 0;
    for (const auto& variant : requests["oneOf"]) {
        std::string method = variant["properties"]["method"]["enum"][0];
        std::string params = variant["properties"]["params"].value("$ref", "");
        std::string name = params.substr(params.rfind('/') + 1);
        ASSERT_EQ(name.substr(name.size() - 6), "Params") << method;
        json answer = CodexAppServerClient::answerServerRequest(method);
        if (answer.contains("error")) continue;  // refused: a JSON-RPC error fits any request
        std::ifstream responseFile(out + "/" + name.substr(0, name.size() - 6) + "Response.json");
        json schema = json::parse(responseFile, nullptr, false);
        ASSERT_TRUE(schema.is_object()) << method;
        const json& result = answer["result"];
        for (const auto& required : schema.value("required", json::array())) {
            EXPECT_TRUE(result.contains(required.get<std::string>())) << method << " lacks " << required;
        }
        for (const auto& [key, value] : result.items()) {
            ASSERT_TRUE(schema["properties"].contains(key)) << method << " has no member " << key;
            json property = schema["properties"][key];
            std::string ref = property.value("$ref", "");
            if (ref.empty() && property.contains("allOf")) ref = property["allOf"][0].value("$ref", "");
            if (ref.empty()) continue;
            const json& definition = schema["definitions"][ref.substr(ref.rfind('/') + 1)];
            // The answer is one of the definition's variants: a listed word, or an
            // object with every member that variant requires and no other.
            json variants = definition.value("oneOf", json::array());
            if (definition.contains("enum")) variants.push_back(definition);
            bool fits = false;
            for (const auto& variant : variants) {
                if (value.is_string()) {
                    for (const auto& word : variant.value("enum", json::array())) fits = fits || word == value;
                } else if (value.is_object() && variant.value("type", "") == "object") {
                    bool complete = true;
                    for (const auto& required : variant.value("required", json::array())) {
                        complete = complete && value.contains(required.get<std::string>());
                    }
                    for (const auto& [member, inner] : value.items()) {
                        complete = complete && variant.value("properties", json::object()).contains(member);
                    }
                    fits = fits || complete;
                } else if (!value.is_string() && !value.is_object()) {
                    fits = true;
                }
            }
            if (variants.empty()) fits = value.is_object() || !value.is_string();
            EXPECT_TRUE(fits) << method << ": " << key << " " << value;
        }
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

// The task client reads a thread's turns with "thread/turns/list" (reading
// them with "thread/read" is deprecated), in the parameters this Codex takes.
TEST_F(CodexInterop, TaskClientListsTheTurnsOfAThread) {
    std::filesystem::create_directories(t.homePath() + "/work");
    CodexAppServerClient client(t.platform, codex);
    using Seconds = std::chrono::duration<double>;
    client.request("initialize", {{"clientInfo", {{"name", "velmora_work"}, {"version", "1.0"}}}}, Seconds(20));
    client.send({{"method", "initialized"}, {"params", json::object()}});
    json thread = client.request("thread/start", {{"cwd", t.homePath() + "/work"}, {"approvalPolicy", "never"}}, Seconds(20));
    std::string threadID = thread["thread"]["id"];
    std::string turnID = client.request("turn/start", {{"threadId", threadID}, {"input", {{{"type", "text"}, {"text", "hi"}}}}},
                                        Seconds(20))["turn"]["id"];
    // Once the turn is stored (this one fails at once, offline), the list
    // answers; before, this Codex answers "list_turns is not supported yet"
    // to both ways of reading the turns.
    json listed;
    EXPECT_TRUE(testing::waitUntil([&] {
        try {
            listed = client.request(
                "thread/turns/list",
                {{"threadId", threadID}, {"itemsView", "full"}, {"sortDirection", "desc"}, {"limit", 50}}, Seconds(20));
        } catch (const Error&) {
            return false;
        }
        return listed.contains("data") && listed["data"].is_array() && !listed["data"].empty();
    }, 60)) << listed.dump();
    EXPECT_EQ(client.turnIDs(threadID), std::set<std::string>{turnID});
    EXPECT_EQ(client.turnIDs(threadID), std::set<std::string>{turnID});
    client.stop();
}

// The sign-in hands the page Codex's own authorization address, whose
// callback goes to the local port Codex listens on.
TEST_F(CodexInterop, ChatGPTSignInReachesTheAddressCodexOpens) {
    VelmoraChatGPTOnboarding flow(t.platform, [this] { return std::optional<std::string>(codex); });
    EXPECT_EQ(flow.perform("status")["status"], "signed-out");
    json started = flow.perform("start");
    EXPECT_EQ(started["status"], "pending") << started.dump();
    std::string address = started.value("authURL", "");
    EXPECT_EQ(address.rfind("https://auth.openai.com/oauth/authorize?", 0), 0u) << address;
    EXPECT_TRUE(address.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A") != std::string::npos ||
                address.find("redirect_uri=http%3A%2F%2Flocalhost%3A") != std::string::npos)
        << address;
    EXPECT_EQ(flow.perform("status")["status"], "pending");
    EXPECT_EQ(flow.perform("cancel")["status"], "signed-out");
}

}  // namespace
}  // namespace velmora
