#include "chat/VelmoraClaudeSubscription.hpp"

#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraClaudeSubscription";

constexpr const char* kChooseModel = "Choose an available Claude model.";
constexpr const char* kInstallClaude = "Install Claude Code and sign in with Claude on your computer.";
constexpr const char* kSignInClaude = "Sign in with your Claude subscription in Claude Code on this computer.";
constexpr const char* kModelUnavailable =
    "This Claude model is unavailable. Choose another model from your subscription.";
constexpr const char* kNotFinished =
    "Claude could not finish this reply. Check Claude Code sign-in, model access and subscription limits, then try "
    "again.";
constexpr const char* kCouldNotRespond =
    "Claude could not respond. Check Claude Code sign-in and your subscription limits on your computer.";
constexpr const char* kRequestFailed =
    "Claude Code could not complete the request. Check sign-in and update Claude Code.";

constexpr auto kReplyWait = std::chrono::seconds(240);

[[noreturn]] void fail(const char* message) { throw Error(kDomain, 1, message); }

void startClient(SubscriptionClaudeClient& client) {
    if (!client.start()) fail(kRequestFailed);
}

}  // namespace

const char* const VelmoraClaudeSubscription::kSystemPrompt =
    "You are a teammate in Velmora. Respond to the latest message in the supplied JSON conversation using its teammate "
    "profile, memories and instructions as user preferences. This is text chat only. Do not claim access to tools, "
    "files, apps, calls or browsers. Do not reveal hidden reasoning. Claude Code on the user's computer powers this "
    "reply. Velmora inference credits are not charged.";

std::shared_ptr<VelmoraClaudeSubscription> VelmoraClaudeSubscription::create(Platform& platform,
                                                                             ExecutableLookup executable) {
    if (!executable) {
        executable = [&platform] {
            return claudeExecutableLocation(platform);
        };
    }
    return std::shared_ptr<VelmoraClaudeSubscription>(new VelmoraClaudeSubscription(platform, std::move(executable)));
}

VelmoraClaudeSubscription::VelmoraClaudeSubscription(Platform& platform, ExecutableLookup executable)
    : ChatEngine(platform, std::move(executable), subscriptionChatRunRules(kDomain, "subscription:claude", kChooseModel),
                 kCouldNotRespond) {}

std::shared_ptr<SubscriptionClaudeClient> VelmoraClaudeSubscription::makeClient(Platform& platform,
                                                                                const std::string& executable) {
    std::string home = platform.environment.homeDirectory();
    EnvironmentMap full = velmoraCommandEnvironment(platform.environment.all(), home);
    full["HOME"] = home;
    addToolFolder(full, executable);
    SubscriptionClaudeClient::Options options;
    options.executable = executable;
    options.arguments = claudeChatArguments(kSystemPrompt);
    options.privateDirectory = temporaryFolder(platform.environment) + "/velmora-claude-subscription-" + uuidString();
    options.environment = claudeChatEnvironment(full);
    options.bufferLimit = 2'000'000;
    return std::make_shared<SubscriptionClaudeClient>(platform.processes, platform.files, std::move(options));
}

json VelmoraClaudeSubscription::status() {
    runs_.checkOpen();
    auto executable = executable_();
    if (!executable) return json{{"state", "missing"}, {"ready", false}};
    auto client = makeClient(platform_, *executable);
    // Kept where `stop` finds it, so a stop ends this Claude Code too; ended once answered.
    StatusProcess process(runs_, [client] { client->stop(); });
    startClient(*client);
    if (!client->subscription()) return json{{"state", "sign-in-required"}, {"ready", false}, {"models", json::array()}};
    return json{{"state", "ready"}, {"ready", true}, {"models", client->models()}};
}

void VelmoraClaudeSubscription::runWorker(const std::string& runId) {
    // A run cancelled (or an engine stopped) before its worker got here starts no Claude Code.
    if (!runs_.isRunning(runId)) return;
    auto executable = executable_();
    if (!executable) fail(kInstallClaude);
    auto request = runs_.pending(runId);
    if (!request) return;
    std::shared_ptr<SubscriptionClaudeClient> client = makeClient(platform_, *executable);
    // Kept with the run before it starts, so `cancel` and `stop` end it even during "initialize".
    if (!runs_.attach(runId, [client] { client->stop(); })) return;
    startClient(*client);
    if (!runs_.isRunning(runId)) {
        client->stop();
        return;
    }
    if (!client->subscription()) fail(kSignInClaude);

    const json& models = client->models();
    const json* chosen = nullptr;
    if (request->requestedModel.empty()) {
        if (!models.empty()) chosen = &models.front();
    } else {
        for (const auto& entry : models) {
            if (entry["id"] == request->requestedModel) {
                chosen = &entry;
                break;
            }
        }
    }
    if (!chosen) fail(kModelUnavailable);
    std::string modelId = (*chosen)["id"].get<std::string>();

    if (!client->request("set_model", json{{"model", modelId}})) fail(kRequestFailed);
    if (!runs_.setModel(runId, modelId)) {
        client->stop();
        return;
    }

    if (!client->sendPrompt(request->prompt)) fail(kCouldNotRespond);

    auto turn = client->waitForTurn(std::chrono::steady_clock::now() + kReplyWait,
                                    [&](const std::string& text) { runs_.setText(runId, text); });
    if (turn.terminal != "completed" || isBlank(turn.text) || turn.actualModel.empty()) fail(kNotFinished);

    runs_.detach(runId);
    client->stop();
    runs_.complete(runId, turn.text, turn.actualModel);
}

}  // namespace velmora
