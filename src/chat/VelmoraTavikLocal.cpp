#include "chat/VelmoraTavikLocal.hpp"

#include <vector>

#include "chat/TavikInstallation.hpp"
#include "platform/Constants.hpp"
#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraTavikLocal";

constexpr const char* kReplyNotFound = "Reply not found.";
constexpr const char* kConnectionEnded = "This computer connection has ended.";
constexpr const char* kAlreadySent = "This message was already sent. Send a new message.";
constexpr const char* kExpired = "This reply has expired. Send your message again.";
constexpr const char* kTooLong = "This message is too long for Tavik. Send a shorter message.";
constexpr const char* kBusy = "Your Mac is answering another message. Try again when it finishes.";
constexpr const char* kInstall = "Install Tavik 0.2.0 or later on this Mac, then open it to set up your AI.";
constexpr const char* kMissingDetail = "Install Tavik 0.2.0 or later on your Mac, then finish its setup.";
constexpr const char* kUpdateProtocol = "Update Tavik to connect this Mac.";
constexpr const char* kNotSetUp = "Open Tavik on your Mac and finish setting up your AI.";
constexpr const char* kNotVerified = "Tavik could not verify this reply. Open Tavik and try again.";
constexpr const char* kCouldNotFinish = "Tavik could not finish. Open Tavik on your Mac and try again.";

constexpr std::size_t kMaxPromptBytes = 6'000;
constexpr std::size_t kMaxStored = 64;
// Streamed text kept per run; the final reply replaces it.
constexpr std::size_t kMaxStreamedBytes = 1'000'000;
constexpr auto kRunLifetime = std::chrono::seconds(1200);
constexpr auto kStatusWait = std::chrono::seconds(15);
constexpr auto kChatWait = std::chrono::seconds(240);
// The variables the worker keeps from our environment.
const char* const kKeptVariables[] = {"HOME", "PATH", "TMPDIR", "USER", "LOGNAME", "LANG"};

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

// The worker's model when it says it is ready.
std::optional<std::string> readyModel(const json& status) {
    auto ready = status.find("ready");
    auto model = status.find("model");
    if (ready == status.end() || *ready != true || model == status.end() || !model->is_string()) return std::nullopt;
    return model->get<std::string>();
}

}  // namespace

std::shared_ptr<VelmoraTavikLocal> VelmoraTavikLocal::create(Platform& platform, ExecutableLookup executable) {
    if (!executable) executable = installedExecutable(platform, makeTavikCodeSignature());
    return std::shared_ptr<VelmoraTavikLocal>(new VelmoraTavikLocal(platform, std::move(executable)));
}

VelmoraTavikLocal::ExecutableLookup VelmoraTavikLocal::installedExecutable(Platform& platform,
                                                                           std::shared_ptr<CodeSignature> signature) {
    return [&platform, signature = std::move(signature)] {
        return acceptedTavikExecutable(tavikBundleCandidates(platform.environment.homeDirectory()), *signature,
                                       constants::kTavikBundleIdentifier);
    };
}

VelmoraTavikLocal::VelmoraTavikLocal(Platform& platform, ExecutableLookup executable)
    : platform_(platform), executable_(std::move(executable)) {}

json VelmoraTavikLocal::snapshot(const Run& run) {
    return json{{"state", run.state}, {"text", run.text},          {"error", run.error},
                {"model", run.model}, {"source", "local:tavik"}, {"velmoraInferenceCredits", 0}};
}

json VelmoraTavikLocal::perform(const std::string& method, const json& params) {
    if (method == "status") return status();
    return performRun(method, params.is_object() ? params : json::object());
}

std::shared_ptr<TavikWorkerClient> VelmoraTavikLocal::connection() {
    std::shared_ptr<TavikWorkerClient> old;
    std::lock_guard connection(connectionLock_);
    {
        std::lock_guard guard(lock_);
        if (closed_) fail(kConnectionEnded);
    }
    if (client_ && client_->usable()) return client_;
    if (client_) client_->stop();
    client_.reset();
    auto executable = executable_();
    if (!executable) fail(kInstall);
    EnvironmentMap all = platform_.environment.all();
    EnvironmentMap kept;
    for (const char* name : kKeptVariables) {
        if (auto found = all.find(name); found != all.end()) kept.insert(*found);
    }
    kept["HOME"] = platform_.environment.homeDirectory();
    auto client = std::make_shared<TavikWorkerClient>(platform_.processes, platform_.files);
    client->launch(*executable, std::move(kept));
    client_ = client;
    return client;
}

void VelmoraTavikLocal::stopWorker() {
    std::shared_ptr<TavikWorkerClient> client;
    {
        std::lock_guard connection(connectionLock_);
        client = std::move(client_);
    }
    if (client) client->stop();
}

json VelmoraTavikLocal::status() {
    {
        std::lock_guard guard(lock_);
        if (closed_) fail(kConnectionEnded);
    }
    if (!executable_()) {
        return json{{"state", "missing"}, {"ready", false}, {"models", json::array()}, {"detail", kMissingDetail}};
    }
    json result = connection()->request("status", std::nullopt, kStatusWait);
    auto protocol = result.find("protocol");
    if (protocol == result.end() || !protocol->is_number_integer() || *protocol != 1) fail(kUpdateProtocol);
    json models = json::array();
    if (auto model = readyModel(result)) {
        models.push_back({{"id", *model}, {"label", "Tavik on this Mac"}, {"isDefault", true}});
    }
    result["models"] = std::move(models);
    return result;
}

json VelmoraTavikLocal::performRun(const std::string& method, const json& params) {
    auto runId = params.find("runId");
    if (runId == params.end() || !isRunIdentifier(*runId)) fail(kReplyNotFound);
    std::string identifier = runId->get<std::string>();

    bool stopsWorker = false;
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
        auto prompt = params.find("prompt");
        bool hasPrompt = prompt != params.end() && prompt->is_string();
        auto existing = runs_.find(identifier);
        if (existing != runs_.end()) {
            Run& run = existing->second;
            if (method == "start") {
                if (!hasPrompt || *prompt != run.prompt) fail(kAlreadySent);
            } else if (method == "cancel" && run.state == "running") {
                run.state = "cancelled";
                stopsWorker = true;
            }
            answer = snapshot(run);
        } else {
            if (method != "start") fail(kExpired);
            if (!hasPrompt || prompt->get_ref<const std::string&>().empty() ||
                prompt->get_ref<const std::string&>().size() > kMaxPromptBytes) {
                fail(kTooLong);
            }
            bool running = false;
            for (const auto& [key, run] : runs_) running = running || run.state == "running";
            if (running || runs_.size() >= kMaxStored) fail(kBusy);
            Run run;
            run.prompt = prompt->get<std::string>();
            run.created = now;
            runs_.emplace(identifier, std::move(run));
            ++workers_;
            answer = json{{"state", "running"}, {"text", ""}, {"source", "local:tavik"}, {"velmoraInferenceCredits", 0}};
            created = true;
        }
    }
    if (stopsWorker) stopWorker();
    if (created) {
        std::weak_ptr<VelmoraTavikLocal> weak = weak_from_this();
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

void VelmoraTavikLocal::stop() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        for (auto& [key, run] : runs_) {
            if (run.state == "running") run.state = "cancelled";
        }
        runs_.clear();
    }
    stopWorker();
}

bool VelmoraTavikLocal::idle() {
    std::lock_guard guard(lock_);
    return workers_ == 0;
}

void VelmoraTavikLocal::work(const std::string& runId) {
    try {
        runJob(runId);
    } catch (const Error& error) {
        finishWithFailure(runId, error.domain == kDomain ? error.message : kCouldNotFinish);
    } catch (...) {
        finishWithFailure(runId, kCouldNotFinish);
    }
}

void VelmoraTavikLocal::finishWithFailure(const std::string& runId, const std::string& message) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found != runs_.end() && found->second.state == "running") {
        found->second.state = "failed";
        found->second.error = message;
    }
}

void VelmoraTavikLocal::runJob(const std::string& runId) {
    std::string prompt;
    {
        // A run cancelled (or an engine stopped) before its job got here starts nothing.
        std::lock_guard guard(lock_);
        auto found = runs_.find(runId);
        if (found == runs_.end() || found->second.state != "running") return;
        prompt = found->second.prompt;
    }
    auto client = connection();
    auto model = readyModel(client->request("status", std::nullopt, kStatusWait));
    if (!model) fail(kNotSetUp);
    {
        std::lock_guard guard(lock_);
        auto found = runs_.find(runId);
        if (found == runs_.end() || found->second.state != "running") return;
        found->second.model = *model;
    }
    json result = client->request("chat", prompt, kChatWait, [&](const std::vector<std::string>& pieces) {
        for (const auto& piece : pieces) {
            std::lock_guard guard(lock_);
            auto found = runs_.find(runId);
            if (found == runs_.end() || found->second.state != "running") return;
            if (found->second.text.size() + piece.size() <= kMaxStreamedBytes) found->second.text += piece;
        }
    });
    auto text = result.find("text");
    if (result.value("source", json()) != "local:tavik" || result.value("model", json()) != *model ||
        text == result.end() || !text->is_string() || isBlank(text->get_ref<const std::string&>())) {
        fail(kNotVerified);
    }
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found != runs_.end() && found->second.state == "running") {
        found->second.text = text->get<std::string>();
        found->second.state = "completed";
    }
}

}  // namespace velmora
