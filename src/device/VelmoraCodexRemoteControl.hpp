#pragma once

// device/: the device-request dispatcher and Codex's intelligence switch.
// How the folders fit together: docs/architecture.md.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/VelmoraChatGPTSubscription.hpp"
#include "chat/VelmoraClaudeSubscription.hpp"
#include "chat/VelmoraTavikLocal.hpp"
#include "device/CodexIntelligenceControl.hpp"
#include "device/DeviceTasks.hpp"
#include "device/DeviceRequest.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Owns the "device.*" requests that reach this computer over the relay: picks
// the queue, runs the engine that answers, and reports one result or error.
// Methods it does not own are refused at once, so the relay forwards them to
// the local runtime.
class VelmoraCodexRemoteControl {
public:
    using ClaudeTaskHooks = DeviceTasks::ClaudeTaskHooks;

    // Requests that start a child process ("device.codex.status" and
    // "device.codex.switch" run the Codex wrapper, "device.chatgpt.status" a
    // Codex app-server, "device.claudeSubscription.status" a Claude Code,
    // "device.tavik.status" may start the Tavik worker)
    // running at once. Each holds a worker thread and a
    // child for up to 20 seconds (a switch for minutes); a member waits on one
    // or two of them at a time.
    static constexpr int kMaxProcessRequests = 4;
    // Owned requests queued or running at once. Each holds a thread of the
    // global queue while it runs; the phone polls a run about once a second.
    static constexpr int kMaxRequestsInFlight = 32;
    static constexpr int kMaxQueuedTasks = DeviceTasks::kMaxQueuedTasks;

    // With voice tasks of its own, ended with the dispatcher.
    explicit VelmoraCodexRemoteControl(Platform& platform,
                                       VelmoraChatGPTSubscription::ExecutableLookup codexExecutable = {},
                                       VelmoraClaudeSubscription::ExecutableLookup claudeExecutable = {},
                                       VelmoraTavikLocal::ExecutableLookup tavikExecutable = {},
                                       VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn = {},
                                       ClaudeTaskHooks claudeTaskHooks = {});
    // With the application's voice tasks, which outlive this dispatcher.
    VelmoraCodexRemoteControl(Platform& platform, std::shared_ptr<DeviceTasks> tasks,
                              VelmoraChatGPTSubscription::ExecutableLookup codexExecutable = {},
                              VelmoraClaudeSubscription::ExecutableLookup claudeExecutable = {},
                              VelmoraTavikLocal::ExecutableLookup tavikExecutable = {});
    ~VelmoraCodexRemoteControl();

    // Called on the relay's queue; returns at once. True when the method is
    // owned and queued: `completion` then runs exactly once, on the queue that
    // ran the work. False, without calling `completion`, otherwise. Past the
    // limits above an owned request is answered with "This computer is busy.
    // Try again in a moment." from the queue "app.velmora.bar.device-busy".
    bool handle(const std::string& method, const nlohmann::json& params, DeviceCompletion completion);

    // Ends the chat engines' work at once (the relay stops). Voice tasks and
    // Codex switches go on: they belong to `tasks()`. Returns at once;
    // callable from any thread.
    void stop();

    nlohmann::json runTask(nlohmann::json params, std::shared_ptr<void> hold = {}) {
        return tasks_->runTask(std::move(params), std::move(hold));
    }
    nlohmann::json runClaudeTask(nlohmann::json params, std::shared_ptr<void> hold = {}) {
        return tasks_->runClaudeTask(std::move(params), std::move(hold));
    }
    std::shared_ptr<VelmoraClaudeTaskBridge> claudeTaskBridge() { return tasks_->claudeTaskBridge(); }
    DeviceTasks& tasks() { return *tasks_; }

    nlohmann::json status() { return tasks_->intelligence()->status(); }
    nlohmann::json switchIntelligence(const nlohmann::json& params) {
        return tasks_->intelligence()->switchIntelligence(params);
    }

    VelmoraChatGPTSubscription& subscription() { return *subscription_; }
    VelmoraClaudeSubscription& claudeSubscription() { return *claudeSubscription_; }
    CodexIntelligenceControl& intelligence() { return *tasks_->intelligence(); }
    VelmoraCodexTaskBridge& taskBridge() { return *tasks_->taskBridge(); }

private:
    struct Load {
        std::atomic<int> running{0};
        std::atomic<int> processes{0};
    };

    Platform& platform_;
    std::shared_ptr<VelmoraChatGPTSubscription> subscription_;
    std::shared_ptr<VelmoraClaudeSubscription> claudeSubscription_;
    std::shared_ptr<VelmoraTavikLocal> tavikLocal_;
    std::shared_ptr<Load> load_ = std::make_shared<Load>();
    std::shared_ptr<DeviceTasks> tasks_;
    std::shared_ptr<Queue> busyQueue_;
};

}  // namespace velmora
