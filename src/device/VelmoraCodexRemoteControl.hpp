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
#include "device/DeviceRequest.hpp"
#include "handoff/VelmoraClaudeTaskBridge.hpp"
#include "handoff/VelmoraCodexTaskBridge.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Owns the "device.*" requests that reach this computer over the relay: picks
// the queue, runs the engine that answers, and reports one result or error.
// Methods it does not own are refused at once, so the relay forwards them to
// the local runtime.
class VelmoraCodexRemoteControl {
public:
    // What the Claude task bridge is made with. Empty hooks take the
    // defaults: the shared access pass, the system's handler on the main
    // thread for a finished session, and no Claude Zovovud runner (its tasks
    // fail as not installed).
    struct ClaudeTaskHooks {
        VelmoraClaudeTaskBridge::ZovovudTaskRunner zovovudTaskRunner;
        VelmoraClaudeTaskBridge::AccessTokenProvider accessToken;
        VelmoraClaudeTaskBridge::SessionStarted sessionStarted;
    };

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
    // Tasks of one kind (Codex, Claude) queued, running or waiting for their
    // end at once. A Codex task keeps its app-server for up to thirty
    // minutes after its answer; a Claude task queues behind the one running.
    static constexpr int kMaxQueuedTasks = 4;

    explicit VelmoraCodexRemoteControl(Platform& platform,
                                       VelmoraChatGPTSubscription::ExecutableLookup codexExecutable = {},
                                       VelmoraClaudeSubscription::ExecutableLookup claudeExecutable = {},
                                       VelmoraTavikLocal::ExecutableLookup tavikExecutable = {},
                                       VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn = {},
                                       ClaudeTaskHooks claudeTaskHooks = {});
    ~VelmoraCodexRemoteControl();

    // Called on the relay's queue; returns at once. True when the method is
    // owned and queued: `completion` then runs exactly once, on the queue that
    // ran the work. False, without calling `completion`, otherwise. Past the
    // limits above an owned request is answered with "This computer is busy.
    // Try again in a moment." from the queue "app.velmora.bar.device-busy".
    bool handle(const std::string& method, const nlohmann::json& params, DeviceCompletion completion);

    // Ends the work under way at once: the chat engines, the Codex wrapper
    // runs and the waits for the main thread, both task bridges. Queued
    // tasks then fail without starting. Returns at once; callable from any
    // thread. The destructor stops too, then waits for the task queues,
    // which no longer have anything to wait for.
    void stop();

    // Prepares Codex's intelligence for the request ("intensity" and
    // "intelligenceSource" filled in), then runs the Codex task, handing it
    // `hold` (see VelmoraCodexTaskBridge::run). Throws Error.
    nlohmann::json runTask(nlohmann::json params, std::shared_ptr<void> hold = {});
    // Matches Claude Zovovud's intelligence provider to the request (where
    // Claude Zovovud is installed), fills in "intensity" and
    // "intelligenceSource", then runs the Claude task. Where Claude Zovovud
    // is not installed only its own tasks ("claude-desktop") are refused:
    // Claude Code tasks have no provider to switch. Throws Error.
    nlohmann::json runClaudeTask(nlohmann::json params, std::shared_ptr<void> hold = {});
    // Made on first use.
    std::shared_ptr<VelmoraClaudeTaskBridge> claudeTaskBridge();

    nlohmann::json status() { return intelligence_->status(); }
    nlohmann::json switchIntelligence(const nlohmann::json& params) { return intelligence_->switchIntelligence(params); }

    VelmoraChatGPTSubscription& subscription() { return *subscription_; }
    VelmoraClaudeSubscription& claudeSubscription() { return *claudeSubscription_; }
    CodexIntelligenceControl& intelligence() { return *intelligence_; }
    VelmoraCodexTaskBridge& taskBridge() { return *taskBridge_; }

private:
    struct Load {
        std::atomic<int> running{0};
        std::atomic<int> processes{0};
        std::atomic<int> codexTasks{0};
        std::atomic<int> claudeTasks{0};
        std::atomic<bool> stopped{false};
    };

    bool handleTask(const nlohmann::json& params, DeviceCompletion completion, bool claude);
    // Quits Claude Zovovud on the main loop (forcibly after 4 s) without
    // reopening it; waits for the end, until stop at the latest.
    void restartClaudeZovovud();

    Platform& platform_;
    std::shared_ptr<VelmoraChatGPTSubscription> subscription_;
    std::shared_ptr<VelmoraClaudeSubscription> claudeSubscription_;
    std::shared_ptr<VelmoraTavikLocal> tavikLocal_;
    std::shared_ptr<CodexIntelligenceControl> intelligence_;
    std::shared_ptr<Load> load_ = std::make_shared<Load>();
    std::shared_ptr<Queue> busyQueue_;
    std::shared_ptr<VelmoraCodexTaskBridge> taskBridge_;
    // Shared with a restart under way on the main loop.
    std::shared_ptr<ClaudeZovovudRouter> claudeRouter_;
    // Ends the dispatcher's own waits for the main thread.
    StopSignal stopSignal_;
    ClaudeTaskHooks claudeTaskHooks_;
    std::mutex claudeBridgeMutex_;
    std::shared_ptr<VelmoraClaudeTaskBridge> claudeTaskBridge_;
    // Last: drained before the bridges their tasks use go away.
    std::shared_ptr<Queue> taskQueue_;
    std::shared_ptr<Queue> claudeTaskQueue_;
};

}  // namespace velmora
