#include "device/VelmoraCodexRemoteControl.hpp"

#include <functional>

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraBarCodexControl";
constexpr const char* kBusy = "This computer is busy. Try again in a moment.";

bool isChatAction(const std::string& action) {
    return action == "status" || action == "start" || action == "read" || action == "cancel";
}

// The chat action of `method` when it is "<prefix><action>" with one of the four actions.
std::optional<std::string> chatAction(const std::string& method, const std::string& prefix) {
    if (method.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string action = method.substr(prefix.size());
    if (!isChatAction(action)) return std::nullopt;
    return action;
}

}  // namespace

VelmoraCodexRemoteControl::VelmoraCodexRemoteControl(Platform& platform,
                                                     VelmoraChatGPTSubscription::ExecutableLookup codexExecutable,
                                                     VelmoraClaudeSubscription::ExecutableLookup claudeExecutable,
                                                     VelmoraTavikLocal::ExecutableLookup tavikExecutable,
                                                     VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn,
                                                     ClaudeTaskHooks claudeTaskHooks)
    : VelmoraCodexRemoteControl(platform,
                                std::make_shared<DeviceTasks>(platform, std::move(startVisibleTurn),
                                                              std::move(claudeTaskHooks)),
                                std::move(codexExecutable), std::move(claudeExecutable), std::move(tavikExecutable)) {}

VelmoraCodexRemoteControl::VelmoraCodexRemoteControl(Platform& platform, std::shared_ptr<DeviceTasks> tasks,
                                                     VelmoraChatGPTSubscription::ExecutableLookup codexExecutable,
                                                     VelmoraClaudeSubscription::ExecutableLookup claudeExecutable,
                                                     VelmoraTavikLocal::ExecutableLookup tavikExecutable)
    : platform_(platform),
      subscription_(VelmoraChatGPTSubscription::create(platform, std::move(codexExecutable))),
      claudeSubscription_(VelmoraClaudeSubscription::create(platform, std::move(claudeExecutable))),
      tavikLocal_(VelmoraTavikLocal::create(platform, std::move(tavikExecutable))),
      tasks_(std::move(tasks)),
      busyQueue_(platform.dispatch.makeSerialQueue("app.velmora.bar.device-busy")) {}

VelmoraCodexRemoteControl::~VelmoraCodexRemoteControl() { stop(); }

bool VelmoraCodexRemoteControl::handle(const std::string& method, const json& params, DeviceCompletion completion) {
    std::function<json(const json&)> handler;
    bool startsProcess = method == "device.codex.status" || method == "device.codex.switch";
    if (auto action = chatAction(method, "device.tavik.")) {
        startsProcess = *action == "status";
        handler = [tavik = tavikLocal_, action = *action](const json& p) { return tavik->perform(action, p); };
    } else if (auto action = chatAction(method, "device.chatgpt.")) {
        startsProcess = *action == "status";
        auto subscription = subscription_;
        handler = [subscription, action = *action](const json& p) { return subscription->perform(action, p); };
    } else if (auto claudeAction = chatAction(method, "device.claudeSubscription.")) {
        startsProcess = *claudeAction == "status";
        auto claude = claudeSubscription_;
        handler = [claude, action = *claudeAction](const json& p) { return claude->perform(action, p); };
    } else if (method == "device.codex.status") {
        handler = [intelligence = tasks_->intelligence()](const json&) { return intelligence->status(); };
    } else if (method == "device.codex.switch") {
        handler = [intelligence = tasks_->intelligence()](const json& p) { return intelligence->switchIntelligence(p); };
    } else if (method == "device.codex.lastTask") {
        handler = [bridge = tasks_->taskBridge()](const json&) { return bridge->lastTask(); };
    } else if (method == "device.codex.task" || method == "device.claude.task") {
        tasks_->handleTask(params, std::move(completion), method == "device.claude.task", *busyQueue_);
        return true;
    } else if (method == "device.claude.lastTask") {
        handler = [bridge = tasks_->claudeTaskBridge()](const json&) { return bridge->lastTask(); };
    } else {
        return false;
    }
    // Counted up here, on the caller's queue, and down by the worker.
    auto load = load_;
    if (load->running >= kMaxRequestsInFlight || (startsProcess && load->processes >= kMaxProcessRequests)) {
        busyQueue_->async([completion = std::move(completion)] { completion(DeviceReply::failure(Error(kDomain, 1, kBusy))); });
        return true;
    }
    ++load->running;
    if (startsProcess) ++load->processes;
    json arguments = params.is_object() ? params : json::object();
    platform_.dispatch.global().async([handler = std::move(handler), arguments = std::move(arguments),
                                       completion = std::move(completion), load, startsProcess] {
        DeviceReply reply;
        try {
            reply = DeviceReply::success(handler(arguments));
        } catch (const Error& error) {
            reply = DeviceReply::failure(error);
        } catch (const std::exception&) {
            reply = DeviceReply::failure(Error(kDomain, 1, "This request could not be completed."));
        }
        if (startsProcess) --load->processes;
        --load->running;
        completion(std::move(reply));
    });
    return true;
}

void VelmoraCodexRemoteControl::stop() {
    subscription_->stop();
    claudeSubscription_->stop();
    tavikLocal_->stop();
}

}  // namespace velmora
