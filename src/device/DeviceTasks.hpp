#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "device/CodexIntelligenceControl.hpp"
#include "device/DeviceRequest.hpp"
#include "handoff/StopSignal.hpp"
#include "handoff/VelmoraClaudeTaskBridge.hpp"
#include "handoff/VelmoraCodexTaskBridge.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The voice tasks of this computer and the Codex intelligence switch: the
// Codex and Claude task bridges with their serial queues, and the Codex
// wrapper runs. They outlive any one relay: a relay restart (the runtime
// ended, another account, a sign-out) leaves a task or a switch running, and
// its record, written when it ends, answers the phone's next request. Only
// `stop` (at quit) ends them.
//
// One instance lives as long as the application; every relay's dispatcher
// shares it.
class DeviceTasks {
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

    // Tasks of one kind (Codex, Claude) queued, running or waiting for their
    // end at once. A Codex task keeps its app-server for up to thirty
    // minutes after its answer; a Claude task queues behind the one running.
    static constexpr int kMaxQueuedTasks = 4;

    DeviceTasks(Platform& platform, VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn = {},
                ClaudeTaskHooks claudeTaskHooks = {});
    // Stops, then waits for the task queues, which no longer have anything to wait for.
    ~DeviceTasks();
    DeviceTasks(const DeviceTasks&) = delete;
    DeviceTasks& operator=(const DeviceTasks&) = delete;

    // Queues "device.codex.task" (`claude` false) or "device.claude.task" on
    // its serial queue; `completion` runs once, on that queue. Past the limit
    // the request is answered busy from `busyQueue`. Called on the relay's queue.
    void handleTask(const nlohmann::json& params, DeviceCompletion completion, bool claude, Queue& busyQueue);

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
    const std::shared_ptr<VelmoraCodexTaskBridge>& taskBridge() const { return taskBridge_; }
    const std::shared_ptr<CodexIntelligenceControl>& intelligence() const { return intelligence_; }

    // Ends every task and switch under way at once: both task bridges, the
    // Codex wrapper runs, the waits for the main thread. Queued tasks then
    // fail without starting. Returns at once; callable from any thread.
    void stop();

private:
    struct Counts {
        std::atomic<int> codexTasks{0};
        std::atomic<int> claudeTasks{0};
        std::atomic<bool> stopped{false};
    };

    // Quits Claude Zovovud on the main loop (forcibly after 4 s) without
    // reopening it; waits for the end, until stop at the latest.
    void restartClaudeZovovud();

    Platform& platform_;
    std::shared_ptr<CodexIntelligenceControl> intelligence_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    std::shared_ptr<VelmoraCodexTaskBridge> taskBridge_;
    // Shared with a restart under way on the main loop.
    std::shared_ptr<ClaudeZovovudRouter> claudeRouter_;
    // Ends the waits for the main thread.
    StopSignal stopSignal_;
    ClaudeTaskHooks claudeTaskHooks_;
    std::mutex claudeBridgeMutex_;
    std::shared_ptr<VelmoraClaudeTaskBridge> claudeTaskBridge_;
    // Last: drained before the bridges their tasks use go away.
    std::shared_ptr<Queue> taskQueue_;
    std::shared_ptr<Queue> claudeTaskQueue_;
};

}  // namespace velmora
