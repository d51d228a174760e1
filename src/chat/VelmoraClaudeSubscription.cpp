#include "chat/VelmoraClaudeSubscription.hpp"

#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraClaudeSubscription";

constexpr const char* kReplyNotFound = "Reply not found.";
constexpr const char* kConnectionEnded = "This computer connection has ended.";
constexpr const char* kAlreadySent = "This message was already sent. Send a new message.";
constexpr const char* kExpired = "This reply has expired. Send your message again.";
constexpr const char* kBusy = "Your computer is busy. Wait for the current replies to finish.";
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

constexpr std::size_t kMaxPromptCharacters = 64'000;
constexpr std::size_t kMaxModelCharacters = 160;
constexpr std::size_t kMaxRunning = 2;
constexpr std::size_t kMaxStored = 64;
constexpr auto kRunLifetime = std::chrono::seconds(1200);
constexpr auto kReplyWait = std::chrono::seconds(240);

[[noreturn]] void fail(const char* message) { throw Error(kDomain, 1, message); }

bool isRunIdentifier(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 43) return false;
    for (char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// At most `limit` user-perceived characters; bytes bound them from above.
bool atMostCharacters(const std::string& text, std::size_t limit) {
    return text.size() <= limit || graphemeCount(text) <= limit;
}

std::string stringMember(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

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
            return claudeExecutableLocation(platform.files, platform.environment.homeDirectory());
        };
    }
    return std::shared_ptr<VelmoraClaudeSubscription>(new VelmoraClaudeSubscription(platform, std::move(executable)));
}

VelmoraClaudeSubscription::VelmoraClaudeSubscription(Platform& platform, ExecutableLookup executable)
    : platform_(platform), executable_(std::move(executable)) {}

json VelmoraClaudeSubscription::snapshot(const Run& run) {
    return json{{"state", run.state}, {"text", run.text},
                {"error", run.error}, {"model", run.model},
                {"source", "subscription:claude"}, {"velmoraInferenceCredits", 0}};
}

json VelmoraClaudeSubscription::perform(const std::string& method, const json& params) {
    if (method == "status") return status();
    return performRun(method, params.is_object() ? params : json::object());
}

json VelmoraClaudeSubscription::performRun(const std::string& method, const json& params) {
    auto runId = params.find("runId");
    if (runId == params.end() || !isRunIdentifier(*runId)) fail(kReplyNotFound);
    std::string identifier = runId->get<std::string>();
    std::string model = stringMember(params, "model");

    std::shared_ptr<SubscriptionClaudeClient> cancelled;
    bool created = false;
    json answer;
    {
        std::lock_guard guard(lock_);
        if (closed_) fail(kConnectionEnded);
        auto now = platform_.clock.now();
        for (auto it = runs_.begin(); it != runs_.end();) {
            bool keep = it->second.state == "running" || now - it->second.created < kRunLifetime;
            it = keep ? std::next(it) : runs_.erase(it);
        }
        auto existing = runs_.find(identifier);
        if (existing != runs_.end()) {
            Run& run = existing->second;
            if (method == "start") {
                auto prompt = params.find("prompt");
                bool samePrompt = prompt != params.end() && prompt->is_string() && *prompt == run.prompt;
                if (!samePrompt || model != run.requestedModel) fail(kAlreadySent);
            } else if (method == "cancel") {
                run.state = "cancelled";
                cancelled = std::move(run.client);
            }
            answer = snapshot(run);
        } else {
            if (method != "start") fail(kExpired);
            auto prompt = params.find("prompt");
            if (prompt == params.end() || !prompt->is_string() || prompt->get_ref<const std::string&>().empty() ||
                !atMostCharacters(prompt->get_ref<const std::string&>(), kMaxPromptCharacters)) {
                fail(kExpired);
            }
            std::size_t running = 0;
            for (const auto& [key, run] : runs_) running += run.state == "running" ? 1 : 0;
            if (running >= kMaxRunning || runs_.size() >= kMaxStored) fail(kBusy);
            if (!atMostCharacters(model, kMaxModelCharacters)) fail(kChooseModel);
            Run run;
            run.prompt = prompt->get<std::string>();
            run.requestedModel = model;
            run.created = now;
            runs_.emplace(identifier, std::move(run));
            answer = json{{"state", "running"}, {"text", ""}};
            created = true;
            ++workers_;
        }
    }
    if (cancelled) cancelled->stop();
    if (created) {
        std::weak_ptr<VelmoraClaudeSubscription> weak = weak_from_this();
        platform_.dispatch.global().async([weak, identifier] {
            if (auto engine = weak.lock()) {
                engine->work(identifier);
                std::lock_guard guard(engine->lock_);
                --engine->workers_;
            }
        });
    }
    return answer;
}

void VelmoraClaudeSubscription::stop() {
    std::vector<std::shared_ptr<SubscriptionClaudeClient>> clients;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        for (auto& [key, run] : runs_) {
            run.state = "cancelled";
            if (run.client) clients.push_back(std::move(run.client));
        }
        runs_.clear();
        clients.insert(clients.end(), statusClients_.begin(), statusClients_.end());
        statusClients_.clear();
    }
    // Each returns at once; the processes end and their folders go in the background.
    for (auto& client : clients) client->stop();
}

bool VelmoraClaudeSubscription::idle() {
    std::lock_guard guard(lock_);
    return workers_ == 0;
}

std::shared_ptr<SubscriptionClaudeClient> VelmoraClaudeSubscription::makeClient(const std::string& executable) {
    std::string home = platform_.environment.homeDirectory();
    EnvironmentMap full = velmoraCommandEnvironment(platform_.environment.all(), home);
    full["HOME"] = home;
    std::string temporary = platform_.environment.get("TMPDIR").value_or("");
    while (temporary.size() > 1 && temporary.back() == '/') temporary.pop_back();
    if (temporary.empty()) temporary = "/tmp";

    SubscriptionClaudeClient::Options options;
    options.executable = executable;
    options.arguments = claudeChatArguments(kSystemPrompt);
    options.privateDirectory = temporary + "/velmora-claude-subscription-" + uuidString();
    options.environment = claudeChatEnvironment(full);
    options.bufferLimit = 2'000'000;
    return std::make_shared<SubscriptionClaudeClient>(platform_.processes, platform_.files, std::move(options));
}

json VelmoraClaudeSubscription::status() {
    {
        std::lock_guard guard(lock_);
        if (closed_) fail(kConnectionEnded);
    }
    auto executable = executable_();
    if (!executable) return json{{"state", "missing"}, {"ready", false}};
    auto client = makeClient(*executable);
    {
        // Kept where `stop` finds it, so a stop ends this Claude Code too.
        std::lock_guard guard(lock_);
        if (closed_) fail(kConnectionEnded);
        statusClients_.insert(client);
    }
    struct Forget {
        VelmoraClaudeSubscription& engine;
        std::shared_ptr<SubscriptionClaudeClient> client;
        ~Forget() {
            std::lock_guard guard(engine.lock_);
            engine.statusClients_.erase(client);
        }
    } forget{*this, client};
    try {
        startClient(*client);
        json answer = {{"state", "sign-in-required"}, {"ready", false}, {"models", json::array()}};
        if (client->subscription()) answer = {{"state", "ready"}, {"ready", true}, {"models", client->models()}};
        client->stop();
        return answer;
    } catch (...) {
        client->stop();
        throw;
    }
}

void VelmoraClaudeSubscription::work(const std::string& runId) {
    try {
        runWorker(runId);
    } catch (const Error& error) {
        finishWithFailure(runId, error.domain == kDomain ? error.message : kCouldNotRespond);
    } catch (...) {
        finishWithFailure(runId, kCouldNotRespond);
    }
}

// The client is stopped (its process told to end) before the state is published.
void VelmoraClaudeSubscription::finishWithFailure(const std::string& runId, const std::string& message) {
    std::shared_ptr<SubscriptionClaudeClient> client;
    {
        std::lock_guard guard(lock_);
        if (auto found = runs_.find(runId); found != runs_.end()) client = std::move(found->second.client);
    }
    if (client) client->stop();
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found != runs_.end() && found->second.state == "running") {
        found->second.state = "failed";
        found->second.error = message;
    }
}

void VelmoraClaudeSubscription::runWorker(const std::string& runId) {
    auto stillRunning = [&] {
        std::lock_guard guard(lock_);
        auto found = runs_.find(runId);
        return found != runs_.end() && found->second.state == "running";
    };
    // A run cancelled (or an engine stopped) before its worker got here starts no Claude Code.
    if (!stillRunning()) return;
    auto executable = executable_();
    if (!executable) fail(kInstallClaude);
    std::string prompt, requestedModel;
    std::shared_ptr<SubscriptionClaudeClient> client = makeClient(*executable);
    {
        // Stored before it starts, so `cancel` and `stop` end it even during "initialize".
        std::lock_guard guard(lock_);
        auto found = runs_.find(runId);
        if (found == runs_.end() || found->second.state != "running") return;
        found->second.client = client;
        prompt = found->second.prompt;
        requestedModel = found->second.requestedModel;
    }
    startClient(*client);
    if (!stillRunning()) {
        client->stop();
        return;
    }
    if (!client->subscription()) fail(kSignInClaude);

    const json& models = client->models();
    const json* chosen = nullptr;
    if (requestedModel.empty()) {
        if (!models.empty()) chosen = &models.front();
    } else {
        for (const auto& entry : models) {
            if (entry["id"] == requestedModel) {
                chosen = &entry;
                break;
            }
        }
    }
    if (!chosen) fail(kModelUnavailable);
    std::string modelId = (*chosen)["id"].get<std::string>();

    if (!client->request("set_model", json{{"model", modelId}})) fail(kRequestFailed);

    {
        std::unique_lock guard(lock_);
        auto found = runs_.find(runId);
        if (found == runs_.end()) return;
        found->second.model = modelId;
        if (found->second.state != "running") {
            guard.unlock();
            client->stop();
            return;
        }
    }

    if (!client->sendPrompt(prompt)) fail(kCouldNotRespond);

    auto turn = client->waitForTurn(std::chrono::steady_clock::now() + kReplyWait, [&](const std::string& text) {
        std::lock_guard guard(lock_);
        auto found = runs_.find(runId);
        if (found != runs_.end() && found->second.state == "running") found->second.text = text;
    });
    if (turn.terminal != "completed" || isBlank(turn.text) || turn.actualModel.empty()) fail(kNotFinished);

    {
        std::lock_guard guard(lock_);
        if (auto found = runs_.find(runId); found != runs_.end()) found->second.client.reset();
    }
    client->stop();
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found != runs_.end() && found->second.state == "running") {
        found->second.text = turn.text;
        found->second.model = turn.actualModel;
        found->second.state = "completed";
    }
}

}  // namespace velmora
