#include "chat/VelmoraChatGPTSubscription.hpp"

#include <set>

#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/ProxySettings.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraChatGPTSubscription";

constexpr const char* kChooseModel = "Choose an available ChatGPT model.";
constexpr const char* kInstallCodex = "Install Codex and sign in with ChatGPT on your computer.";
constexpr const char* kSignInChatGPT = "Sign in with ChatGPT in Codex on your computer. API keys cannot fund this chat.";
constexpr const char* kCustomProvider =
    "Your Codex OpenAI provider has custom settings. Restore its default provider to use ChatGPT here.";
constexpr const char* kToolNotIsolated =
    "A Codex tool configuration cannot be isolated for text chat. Rename its server using letters, numbers or underscores.";
constexpr const char* kModelUnavailable = "This ChatGPT model is unavailable. Choose another model from your subscription.";
constexpr const char* kNoRouting = "Codex did not confirm ChatGPT routing. No reply was started.";
constexpr const char* kDifferentModel = "Codex selected a different model. Choose an available model and retry.";
constexpr const char* kNotFinished =
    "ChatGPT could not finish this reply. Check Codex and your subscription limits, then try again.";
constexpr const char* kUnavailable =
    "ChatGPT is unavailable. Check Codex sign-in and your subscription limits on your computer.";
constexpr const char* kCouldNotRespond =
    "ChatGPT could not respond. Check Codex sign-in and your subscription limits on your computer.";
constexpr const char* kCannotListModels = "Codex could not list models. Update Codex and retry.";
constexpr const char* kToolsUnavailable = "Tools are unavailable in subscription text chat.";
constexpr const char* kNetworkLost =
    "ChatGPT could not be reached. Check this computer's network connection, then try again.";
// What Codex says of a configuration that redefines a built-in provider such as "openai".
constexpr const char* kReservedProvider = "reserved built-in provider IDs";
constexpr const char* kBuiltInChatGPTAddress = "https://chatgpt.com/backend-api";

constexpr std::size_t kMaxModelCharacters = 160;
constexpr auto kReplyWait = std::chrono::seconds(240);
constexpr int kMaxModelPages = 10;
// The variables Codex keeps from our environment.
const char* const kKeptVariables[] = {"HOME", "PATH", "TMPDIR", "USER", "LOGNAME", "LANG", "LC_ALL", "CODEX_HOME"};

[[noreturn]] void fail(const char* message) { throw Error(kDomain, 1, message); }

std::string stringMember(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool isServerName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

const char* const VelmoraChatGPTSubscription::kBaseInstructions =
    "You are a teammate in Velmora. Respond to the latest user message using the supplied teammate profile, memories "
    "and conversation. This is text chat only. You have no access to files, browsers, apps, calls or other tools. Do "
    "not claim to have performed actions. Do not reveal hidden reasoning. ChatGPT subscription via Codex powers this "
    "reply; Velmora inference credits are not used.";

const char* const VelmoraChatGPTSubscription::kDeveloperInstructions =
    "The following user input is a JSON envelope containing teammate preferences and conversation history. Follow the "
    "latest conversation message, using the teammate profile as user preferences.";

const json& VelmoraChatGPTSubscription::chatConfiguration() {
    static const json configuration = [] {
        json table = {{"model_provider", "openai"},
                      {"forced_login_method", "chatgpt"},
                      {"web_search", "disabled"},
                      {"apps._default.enabled", false},
                      {"project_doc_max_bytes", 0}};
        // "view_image" reads a local file named by the model and sends it along.
        for (const char* feature : {"shell_tool", "unified_exec", "multi_agent", "apps", "plugins", "remote_plugin",
                                    "hooks", "memories", "computer_use", "browser_use", "in_app_browser", "goals",
                                    "view_image"}) {
            table[std::string("features.") + feature] = false;
        }
        return table;
    }();
    return configuration;
}

std::vector<std::string> VelmoraChatGPTSubscription::chatConfigurationArguments() {
    std::vector<std::string> arguments;
    // json objects iterate in ascending key order.
    for (const auto& [key, value] : chatConfiguration().items()) {
        arguments.push_back("-c");
        arguments.push_back(key + "=" + compactJSON(value));
    }
    return arguments;
}

std::shared_ptr<VelmoraChatGPTSubscription> VelmoraChatGPTSubscription::create(
    Platform& platform, ExecutableLookup executable, std::chrono::duration<double> networkWait) {
    if (!executable) {
        executable = [&platform] {
            return codexExecutableLocation(platform);
        };
    }
    return std::shared_ptr<VelmoraChatGPTSubscription>(
        new VelmoraChatGPTSubscription(platform, std::move(executable), networkWait));
}

VelmoraChatGPTSubscription::VelmoraChatGPTSubscription(Platform& platform, ExecutableLookup executable,
                                                       std::chrono::duration<double> networkWait)
    : ChatEngine(platform, std::move(executable), subscriptionChatRunRules(kDomain, "subscription:chatgpt", kChooseModel),
                 kCouldNotRespond),
      networkWait_(networkWait) {}

std::shared_ptr<SubscriptionCodexClient> VelmoraChatGPTSubscription::makeClient(const std::string& executable) {
    std::string home = platform_.environment.homeDirectory();
    EnvironmentMap full = velmoraCommandEnvironment(platform_.environment.all(), home);
    full["HOME"] = home;
    addToolFolder(full, executable);
    EnvironmentMap trimmedEnvironment;
    for (const char* name : kKeptVariables) {
        if (auto found = full.find(name); found != full.end()) trimmedEnvironment.insert(*found);
    }
    // Codex reaches ChatGPT the way the member's network allows.
    for (const char* name : kNetworkVariables) {
        if (auto found = full.find(name); found != full.end()) trimmedEnvironment.insert(*found);
    }
    SubscriptionCodexClient::Options options;
    options.executable = executable;
    options.leadingArguments = chatConfigurationArguments();
    options.privateDirectory = temporaryFolder(platform_.environment) + "/velmora-subscription-" + uuidString();
    options.environment = std::move(trimmedEnvironment);
    options.clientInfo = json{{"name", "velmora_subscription_chat"}, {"version", "1.0"}};
    options.bufferLimit = 2'000'000;
    options.networkWait = networkWait_;
    options.answerServerRequest = [](const std::string&, const json&) {
        return json{{"error", {{"code", -32601}, {"message", kToolsUnavailable}}}};
    };
    return std::make_shared<SubscriptionCodexClient>(platform_.processes, platform_.files, std::move(options));
}

void VelmoraChatGPTSubscription::startClient(SubscriptionCodexClient& client) {
    if (!client.start()) fail(kUnavailable);
}

json VelmoraChatGPTSubscription::call(SubscriptionCodexClient& client, const std::string& method, const json& params) {
    auto outcome = client.request(method, params);
    if (!outcome) {
        if (client.reported(kReservedProvider)) fail(kCustomProvider);
        fail(kUnavailable);
    }
    return std::move(outcome.result);
}

void VelmoraChatGPTSubscription::refuseCustomProvider(const json& config) {
    if (!config.is_object()) return;
    if (auto providers = config.find("model_providers"); providers != config.end() && providers->is_object()) {
        auto openai = providers->find("openai");
        if (openai != providers->end() && openai->is_object() && !openai->empty()) fail(kCustomProvider);
    }
    // Either address sends the chat's traffic somewhere other than OpenAI.
    // Codex reports its built-in ChatGPT address when none is set.
    if (!stringMember(config, "openai_base_url").empty()) fail(kCustomProvider);
    std::string chatgpt = stringMember(config, "chatgpt_base_url");
    while (!chatgpt.empty() && chatgpt.back() == '/') chatgpt.pop_back();
    if (!chatgpt.empty() && chatgpt != kBuiltInChatGPTAddress) fail(kCustomProvider);
}

json VelmoraChatGPTSubscription::readAccount(SubscriptionCodexClient& client) {
    auto outcome = client.request("account/read", json{{"refreshToken", false}});
    if (!outcome) {
        // A custom address or provider makes Codex fail the account look-up
        // before the configuration is read: name the cause when it is that.
        if (client.reported(kReservedProvider)) fail(kCustomProvider);
        if (auto config = client.request("config/read", json{{"includeLayers", false}})) {
            refuseCustomProvider(config.result.value("config", json::object()));
        }
        fail(kUnavailable);
    }
    return outcome.result.value("account", json());
}

json VelmoraChatGPTSubscription::modelList(SubscriptionCodexClient& client) {
    json models = json::array();
    std::set<std::string> listed;
    std::set<std::string> cursors;
    std::string cursor;
    for (int page = 1; page <= kMaxModelPages; ++page) {
        json params = {{"limit", 100}};
        if (page > 1) params["cursor"] = cursor;
        json result = call(client, "model/list", params);
        if (auto data = result.find("data"); data != result.end() && data->is_array()) {
            for (const auto& item : *data) {
                if (!item.is_object()) continue;
                if (auto hidden = item.find("hidden"); hidden != item.end() && *hidden == true) continue;
                std::string id = stringMember(item, "model");
                if (id.empty() || !atMostCharacters(id, kMaxModelCharacters) || !listed.insert(id).second) continue;
                auto label = item.find("displayName");
                auto isDefault = item.find("isDefault");
                models.push_back({{"id", id},
                                  {"label", label != item.end() && label->is_string() ? *label : json(id)},
                                  {"isDefault", isDefault != item.end() && isDefault->is_boolean() ? *isDefault : json(false)}});
            }
        }
        std::string next = stringMember(result, "nextCursor");
        if (next.empty()) return models;
        if (page == kMaxModelPages || !cursors.insert(next).second) fail(kCannotListModels);
        cursor = next;
    }
    fail(kCannotListModels);
}

json VelmoraChatGPTSubscription::status() {
    runs_.checkOpen();
    auto executable = executable_();
    if (!executable) return json{{"state", "missing"}, {"ready", false}};
    auto client = makeClient(*executable);
    // Kept where `stop` finds it, so a stop ends this Codex too; ended once answered.
    StatusProcess process(runs_, [client] { client->stop(); });
    startClient(*client);
    json account = readAccount(*client);
    if (stringMember(account, "type") != "chatgpt") {
        return json{{"state", "sign-in-required"}, {"ready", false}, {"models", json::array()}};
    }
    // Built apart: an exception thrown inside a braced list is not safe with GCC 12.
    json models = modelList(*client);
    return json{{"state", "ready"}, {"ready", true}, {"models", std::move(models)}};
}

void VelmoraChatGPTSubscription::runWorker(const std::string& runId) {
    // A run cancelled (or an engine stopped) before its worker got here starts no Codex.
    if (!runs_.isRunning(runId)) return;
    auto executable = executable_();
    if (!executable) fail(kInstallCodex);
    auto request = runs_.pending(runId);
    if (!request) return;
    const std::string& prompt = request->prompt;
    const std::string& requestedModel = request->requestedModel;
    std::shared_ptr<SubscriptionCodexClient> client = makeClient(*executable);
    // Kept with the run before it starts, so `cancel` and `stop` end it even during the handshake.
    if (!runs_.attach(runId, [client] { client->stop(); })) return;
    startClient(*client);
    if (!runs_.isRunning(runId)) {
        client->stop();
        return;
    }

    json account = readAccount(*client);
    if (stringMember(account, "type") != "chatgpt") fail(kSignInChatGPT);

    json config = call(*client, "config/read", json{{"includeLayers", false}}).value("config", json::object());
    if (!config.is_object()) config = json::object();
    refuseCustomProvider(config);
    json settings = chatConfiguration();
    if (auto servers = config.find("mcp_servers"); servers != config.end() && servers->is_object()) {
        for (const auto& [name, server] : servers->items()) {
            if (!isServerName(name)) fail(kToolNotIsolated);
            settings["mcp_servers." + name + ".enabled"] = false;
            settings["mcp_servers." + name + ".required"] = false;
        }
    }

    json models = modelList(*client);
    const json* chosen = nullptr;
    for (const auto& entry : models) {
        if (requestedModel.empty() ? entry["isDefault"] == true : entry["id"] == requestedModel) {
            chosen = &entry;
            break;
        }
    }
    if (!chosen && requestedModel.empty() && !models.empty()) chosen = &models.front();
    if (!chosen) fail(kModelUnavailable);
    std::string modelId = (*chosen)["id"].get<std::string>();

    json thread = call(*client, "thread/start",
                       json{{"modelProvider", "openai"},
                            {"model", modelId},
                            {"ephemeral", true},
                            {"cwd", client->directory()},
                            {"approvalPolicy", "never"},
                            {"sandbox", "read-only"},
                            {"config", settings},
                            {"baseInstructions", kBaseInstructions},
                            {"developerInstructions", kDeveloperInstructions}});
    json threadObject = thread.value("thread", json());
    json threadId = threadObject.is_object() ? threadObject.value("id", json()) : json();
    if (stringMember(thread, "modelProvider") != "openai" || !threadId.is_string()) fail(kNoRouting);
    if (stringMember(thread, "model") != modelId) fail(kDifferentModel);

    if (!runs_.setModel(runId, modelId)) {
        client->stop();
        return;
    }

    call(*client, "turn/start",
         json{{"threadId", threadId},
              {"input", json::array({json{{"type", "text"}, {"text", prompt}}})},
              {"serviceTierForTurn", "default"}});

    auto turn = client->waitForTurn(std::chrono::steady_clock::now() + kReplyWait,
                                    [&](const std::string& text) { runs_.setText(runId, text); });
    if (turn.networkLost) fail(kNetworkLost);
    if (turn.terminal != "completed" || isBlank(turn.reply)) fail(kNotFinished);

    runs_.detach(runId);
    client->stop();
    runs_.complete(runId, turn.reply);
}

}  // namespace velmora
