#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "handoff/ClaudeTaskCommand.hpp"
#include "handoff/ClaudeZovovudTaskRunner.hpp"
#include "handoff/StopSignal.hpp"
#include "handoff/TaskRecords.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Turns one voice request ("device.claude.task") into a Claude Code task in
// the voice workspace (on the member's Claude subscription or on the
// service's models), or into a chat in the Claude Zovovud app, and keeps its
// record in "claude-task.json", which "device.claude.lastTask" reads back.
//
// `run` is called on the dispatcher's serial Claude task queue; the task
// itself runs on the bridge's serial queue "app.velmora.bar.claude-task-completion"
// (up to thirty minutes for Claude Code), unless VELMORA_CLAUDE_WAIT_FOR_COMPLETION
// is "1", when `run` runs it and returns its final record.
class VelmoraClaudeTaskBridge {
public:
    // The member's access pass, when one can be had; may block for seconds.
    using AccessTokenProvider = std::function<std::optional<std::string>()>;
    // Opens a finished session's link; returns at once.
    using SessionStarted = std::function<void(const std::string& url)>;
    // Runs the prompt as a Claude Zovovud chat, ending at once when the stop
    // signal it is handed is set. Throws Error; a "retryAt" text in the
    // error's user information is recorded with the failure.
    using ZovovudTaskRunner = StoppableHook<ClaudeZovovudTaskResult(const std::string& prompt)>;

    struct Hooks {
        AccessTokenProvider accessToken;
        SessionStarted sessionStarted;
        ZovovudTaskRunner zovovudTaskRunner;
    };

    // `stateFile` is ".../Library/Application Support/Velmora/claude-task.json";
    // `gatewayBaseURL` is the service's command-line gateway.
    VelmoraClaudeTaskBridge(Platform& platform, std::string stateFile, std::string gatewayBaseURL, Hooks hooks);
    // Stops, then waits for the task under way, which ends at once.
    ~VelmoraClaudeTaskBridge();
    VelmoraClaudeTaskBridge(const VelmoraClaudeTaskBridge&) = delete;
    VelmoraClaudeTaskBridge& operator=(const VelmoraClaudeTaskBridge&) = delete;

    // The task record; throws Error (domain "VelmoraClaudeTaskBridge").
    // `hold` is kept until the task's work has ended, on the completion
    // queue too, so a caller can count tasks until then.
    nlohmann::json run(const nlohmann::json& params, std::shared_ptr<void> hold = {});
    // The last record written; an empty object when there is none. Never throws.
    nlohmann::json lastTask() const { return store_.lastTask(); }
    // Ends the work at once: the process group of a Claude Code run under
    // way is ended (its output files removed), a Claude Zovovud drive stops
    // at its next wait, queued tasks no longer start. Nothing is written
    // after: records are left as they were last written ("working" stays
    // "working", and another run of the application runs that request
    // again). Returns at once; callable from any thread.
    void stop();

    std::optional<nlohmann::json> existingTask(const std::string& requestID) const {
        return store_.existingTask(requestID);
    }
    // The first executable of VELMORA_CLAUDE_BIN, ~/.local/bin/claude and the
    // usual install places. Throws Error.
    std::string claudeExecutableURL() const;
    // VELMORA_VOICE_WORKSPACE, else ~/Velmora Voice Workspace; created with
    // mode 0700. Throws Error for the root or the home folder itself.
    std::string voiceWorkspaceURL() const;

    // "claude-desktop" ("zovovud" too), "velmora", else "native".
    static std::string normaliseSource(const std::string& source);

private:
    struct Shared;
    struct Task;

    static nlohmann::json finishZovovudTask(Task& task);
    static nlohmann::json finishClaudeCodeTask(Task& task);
    static nlohmann::json finish(Task& task);

    Platform& platform_;
    TaskRecordStore store_;
    std::string gatewayBaseURL_;
    Hooks hooks_;
    std::shared_ptr<Shared> shared_;
    // Last: drained before the rest goes away.
    std::shared_ptr<Queue> completionQueue_;
};

// Under stage "verify" (any case), the closing verification block of a
// Claude Zovovud answer reduced to its four lines: what came before it,
// "VERIFICATION: PASSED", "VERDICT: <verdict>", "PHONE BRIEFING: <briefing>".
// Any other text is returned unchanged.
std::string normaliseZovovudVerificationResult(const std::string& text, const std::string& workflowStage);

// Opens a finished Claude Code session's link with the system's handler on
// the main thread, without waiting for it; a text that is not a URL is ignored.
void openClaudeSession(Platform& platform, const std::string& url);

}  // namespace velmora
