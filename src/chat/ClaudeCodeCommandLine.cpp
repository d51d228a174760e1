#include "chat/ClaudeCodeCommandLine.hpp"

#include <algorithm>

#include "platform/Error.hpp"
#include "platform/Platform.hpp"
#include "platform/ProxySettings.hpp"
#include "platform/ToolSearch.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxModelCharacters = 160;

std::string stringMember(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool atMostCharacters(const std::string& text, std::size_t limit) {
    return text.size() <= limit || graphemeCount(text) <= limit;
}

}  // namespace

std::optional<std::string> claudeExecutableLocation(Platform& platform) {
    return locateTool(platform, "claude",
                      {platform.environment.homeDirectory() + "/.local/bin/claude", "/opt/homebrew/bin/claude",
                       "/usr/local/bin/claude"});
}

std::vector<std::string> claudeChatArguments(const std::string& systemPrompt) {
    return {"-p",
            "--input-format",
            "stream-json",
            "--output-format",
            "stream-json",
            "--verbose",
            "--safe-mode",
            "--setting-sources",
            "",
            "--tools",
            "",
            "--strict-mcp-config",
            "--mcp-config",
            "{\"mcpServers\":{}}",
            "--permission-mode",
            "dontAsk",
            "--no-session-persistence",
            "--disable-slash-commands",
            "--settings",
            "{\"fastMode\":false,\"disableAllHooks\":true}",
            "--system-prompt",
            systemPrompt};
}

EnvironmentMap claudeChatEnvironment(const EnvironmentMap& commandEnvironment) {
    EnvironmentMap kept;
    for (const char* name : {"HOME", "PATH", "TMPDIR", "USER", "LOGNAME", "LANG", "LC_ALL"}) {
        if (auto found = commandEnvironment.find(name); found != commandEnvironment.end()) kept.insert(*found);
    }
    // Claude Code reaches Anthropic the way the member's network allows.
    for (const char* name : kNetworkVariables) {
        if (auto found = commandEnvironment.find(name); found != commandEnvironment.end()) kept.insert(*found);
    }
    return kept;
}

SubscriptionClaudeClient::SubscriptionClaudeClient(Processes& processes, FileSystem& files, Options options)
    : options_(std::move(options)),
      child_(processes, files,
             StreamJsonChild::Handlers{
                 [this](const std::string& type, const json& message) { turn_.apply(type, message); },
                 [](const json&) { return json{{"subtype", "error"}, {"error", kToolsUnavailable}}; },
                 [this] { turn_.fail(); },
                 {}}) {}

SubscriptionClaudeClient::~SubscriptionClaudeClient() { child_.stop(); }

bool SubscriptionClaudeClient::isSubscription(const json& account) {
    if (!account.is_object() || account.contains("tokenSource")) return false;
    if (stringMember(account, "apiProvider") != "firstParty") return false;
    std::string type = stringMember(account, "subscriptionType");
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto at = type.find("claude "); at != std::string::npos; at = type.find("claude ")) type.erase(at, 7);
    return type == "pro" || type == "max" || type == "team" || type == "enterprise";
}

json SubscriptionClaudeClient::modelEntries(const json& models) {
    json entries = json::array();
    if (!models.is_array()) return entries;
    for (const auto& item : models) {
        std::string value = stringMember(item, "value");
        if (value.empty() || !atMostCharacters(value, kMaxModelCharacters)) continue;
        auto label = item.find("displayName");
        auto resolved = item.find("resolvedModel");
        entries.push_back({{"id", value},
                           {"label", label != item.end() && label->is_string() ? *label : json(value)},
                           {"resolvedModel", resolved != item.end() && resolved->is_string() ? *resolved : json(value)},
                           {"isDefault", value == "default"}});
    }
    return entries;
}

bool SubscriptionClaudeClient::start() {
    JsonLineProcess::Options launch;
    launch.spec.executable = options_.executable;
    launch.spec.arguments = options_.arguments;
    launch.spec.environment = options_.environment;
    // Whatever Claude Code starts ends with it.
    launch.spec.newProcessGroup = true;
    launch.bufferLimit = options_.bufferLimit;
    launch.privateDirectory = options_.privateDirectory;
    child_.launch(std::move(launch));
    auto outcome = request("initialize", json::object());
    if (!outcome) {
        stop();
        return false;
    }
    json account = outcome.response.value("account", json::object());
    subscription_ = isSubscription(account);
    models_ = modelEntries(outcome.response.value("models", json()));
    return true;
}

StreamJsonChild::Outcome SubscriptionClaudeClient::request(const std::string& subtype, const json& params) {
    return child_.request(subtype, params, options_.requestTimeout);
}

bool SubscriptionClaudeClient::sendPrompt(const std::string& text) {
    if (!subscription_) throw Error("VelmoraClaudeSubscription", 1, "Sign in with your Claude subscription first.");
    return child_.send(json{{"type", "user"},
                            {"message", {{"role", "user"}, {"content", text}}},
                            {"parent_tool_use_id", nullptr},
                            {"session_id", ""}},
                       options_.requestTimeout);
}

void ClaudeTurnState::apply(const std::string& type, const json& message) {
    if (!terminal.empty()) return;
    if (type == "assistant") {
        auto body = message.find("message");
        if (body == message.end() || !body->is_object()) return;
        std::string model = stringMember(*body, "model");
        if (!model.empty()) actualModel = model;
        std::string joined;
        bool first = true;
        if (auto content = body->find("content"); content != body->end() && content->is_array()) {
            for (const auto& item : *content) {
                if (stringMember(item, "type") != "text") continue;
                if (!first) joined += '\n';
                joined += stringMember(item, "text");
                first = false;
            }
        }
        text = std::move(joined);
        ++changes;
    } else if (type == "result") {
        if (auto result = message.find("result"); result != message.end() && result->is_string()) {
            text = result->get<std::string>();
            ++changes;
        }
        auto isError = message.find("is_error");
        bool failed = (isError != message.end() && *isError == true) || stringMember(message, "subtype") != "success";
        terminal = failed ? "failed" : "completed";
    }
}

SubscriptionClaudeClient::Turn SubscriptionClaudeClient::waitForTurn(
    std::chrono::steady_clock::time_point deadline, const std::function<void(const std::string& text)>& progress) {
    constexpr auto kProgressInterval = std::chrono::milliseconds(300);
    auto lock = child_.process().lock();
    std::uint64_t reported = 0;
    while (turn_.terminal.empty() && !child_.process().finishedLocked() &&
           std::chrono::steady_clock::now() < deadline) {
        if (turn_.changes != reported) {
            std::string copy = turn_.text;
            reported = turn_.changes;
            lock.unlock();
            progress(copy);
            lock.lock();
        }
        child_.process().waitUntil(lock, std::min(std::chrono::steady_clock::now() + kProgressInterval, deadline),
                                   [&] { return !turn_.terminal.empty(); });
    }
    return Turn{turn_.terminal, turn_.text, turn_.actualModel};
}

}  // namespace velmora
