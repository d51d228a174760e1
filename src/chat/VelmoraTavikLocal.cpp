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

constexpr const char* kTooLong = "This message is too long for Tavik. Send a shorter message.";
constexpr const char* kBusy = "Your computer is answering another message. Try again when it finishes.";
constexpr const char* kInstall = "Install Tavik 0.2.0 or later on this computer, then open it to set up your AI.";
constexpr const char* kMissingDetail = "Install Tavik 0.2.0 or later on your computer, then finish its setup.";
constexpr const char* kUpdateProtocol = "Update Tavik to connect this computer.";
constexpr const char* kNotSetUp = "Open Tavik on your computer and finish setting up your AI.";
constexpr const char* kNotVerified = "Tavik could not verify this reply. Open Tavik and try again.";
constexpr const char* kCouldNotFinish = "Tavik could not finish. Open Tavik on your computer and try again.";

constexpr std::size_t kMaxPromptBytes = 6'000;
// Streamed text kept per run; the final reply replaces it.
constexpr std::size_t kMaxStreamedBytes = 1'000'000;
constexpr auto kStatusWait = std::chrono::seconds(15);
constexpr auto kChatWait = std::chrono::seconds(240);
// The variables the worker keeps from our environment.
const char* const kKeptVariables[] = {"HOME", "PATH", "TMPDIR", "USER", "LOGNAME", "LANG"};

[[noreturn]] void fail(const char* message) { throw Error(kDomain, 1, message); }

// The worker's model when it says it is ready.
std::optional<std::string> readyModel(const json& status) {
    auto ready = status.find("ready");
    auto model = status.find("model");
    if (ready == status.end() || *ready != true || model == status.end() || !model->is_string()) return std::nullopt;
    return model->get<std::string>();
}

ChatRunRules runRules() {
    ChatRunRules rules;
    rules.domain = kDomain;
    rules.source = "local:tavik";
    rules.maxRunning = 1;
    rules.takesModel = false;
    rules.cancelsOnlyRunning = true;
    rules.startAnswerCarriesSource = true;
    rules.busy = kBusy;
    rules.checkPrompt = [](const json& prompt) {
        if (!prompt.is_string() || prompt.get_ref<const std::string&>().empty() ||
            prompt.get_ref<const std::string&>().size() > kMaxPromptBytes) {
            fail(kTooLong);
        }
    };
    return rules;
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
    : ChatEngine(platform, std::move(executable), runRules(), kCouldNotFinish) {}

std::shared_ptr<TavikWorkerClient> VelmoraTavikLocal::connection() {
    std::shared_ptr<TavikWorkerClient> old;
    std::lock_guard connection(connectionLock_);
    runs_.checkOpen();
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
    runs_.checkOpen();
    if (!executable_()) {
        return json{{"state", "missing"}, {"ready", false}, {"models", json::array()}, {"detail", kMissingDetail}};
    }
    json result = connection()->request("status", std::nullopt, kStatusWait);
    auto protocol = result.find("protocol");
    if (protocol == result.end() || !protocol->is_number_integer() || *protocol != 1) fail(kUpdateProtocol);
    json models = json::array();
    if (auto model = readyModel(result)) {
        models.push_back({{"id", *model}, {"label", "Tavik on this computer"}, {"isDefault", true}});
    }
    result["models"] = std::move(models);
    return result;
}

void VelmoraTavikLocal::cancelledRunning() { stopWorker(); }

void VelmoraTavikLocal::stop() {
    ChatEngine::stop();
    stopWorker();
}

void VelmoraTavikLocal::runWorker(const std::string& runId) {
    // A run cancelled (or an engine stopped) before its job got here starts nothing.
    auto request = runs_.pending(runId);
    if (!request) return;
    auto client = connection();
    auto model = readyModel(client->request("status", std::nullopt, kStatusWait));
    if (!model) fail(kNotSetUp);
    if (!runs_.isRunning(runId) || !runs_.setModel(runId, *model)) return;
    json result = client->request("chat", request->prompt, kChatWait, [&](const std::vector<std::string>& pieces) {
        for (const auto& piece : pieces) {
            if (!runs_.appendText(runId, piece, kMaxStreamedBytes)) return;
        }
    });
    auto text = result.find("text");
    if (result.value("source", json()) != "local:tavik" || result.value("model", json()) != *model ||
        text == result.end() || !text->is_string() || isBlank(text->get_ref<const std::string&>())) {
        fail(kNotVerified);
    }
    runs_.complete(runId, text->get<std::string>());
}

}  // namespace velmora
