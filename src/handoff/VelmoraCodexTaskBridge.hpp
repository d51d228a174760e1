#pragma once

// handoff/: voice tasks in Codex, Claude Code and Claude Zovovud.
// How the folders fit together: docs/architecture.md.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handoff/StopSignal.hpp"
#include "handoff/TaskRecords.hpp"
#include "handoff/TaskRequest.hpp"
#include "platform/Platform.hpp"

namespace velmora {

class CodexAppServerClient;

// Turns one voice request ("device.codex.task") into a native Codex task: a
// thread in the voice workspace, named, with a turn carrying the handoff
// prompt, made visible in the Codex app, and a record of its progress in
// "codex-task.json" that "device.codex.lastTask" reads back.
//
// Without the Codex app (no desktop entry, the usual case on Linux) the
// app-server that started the turn runs it to its end and the record's
// "statusText" says so. With the app, that app-server is stopped before the
// app is asked to start the turn, and a second one watches the turn the app
// runs; when the app could not be driven before anything was pressed, the
// second one watches our own turn instead ("statusText" says why).
//
// `run` is called on the dispatcher's serial Codex task queue and blocks it
// until the turn is started; the wait for the turn's end runs on the bridge's
// own serial queue "app.velmora.bar.codex-task-completion" for up to 30
// minutes and may overlap the next `run`.
class VelmoraCodexTaskBridge {
public:
    // Starts, in the Codex desktop app, the turn whose prompt holds the
    // marker, ending at once when the stop signal it is handed is set.
    // Throws Error (domain "VelmoraCodexZovovudStarter").
    using VisibleTurnStarter = StoppableHook<void(const std::string& marker, const std::string& bundleIdentifier,
                                                  std::chrono::duration<double> timeout)>;

    static constexpr const char* kCodexBundleIdentifier = "com.openai.codex";

    // `stateFile` is ".../Library/Application Support/Velmora/codex-task.json".
    VelmoraCodexTaskBridge(Platform& platform, std::string stateFile, VisibleTurnStarter startVisibleTurn);
    // Stops, then waits for the completion queue, whose wait ends at once.
    ~VelmoraCodexTaskBridge();
    VelmoraCodexTaskBridge(const VelmoraCodexTaskBridge&) = delete;
    VelmoraCodexTaskBridge& operator=(const VelmoraCodexTaskBridge&) = delete;

    // The task record; throws Error (domain "VelmoraCodexTaskBridge").
    // `hold` is kept until the task's work has ended, its wait for the turn
    // on the completion queue included, so a caller can count tasks (and the
    // app-servers they keep) until then.
    nlohmann::json run(const nlohmann::json& params, std::shared_ptr<void> hold = {});
    // The last record written; an empty object when there is none. Never throws.
    nlohmann::json lastTask() const { return store_.lastTask(); }
    // Ends the work at once: every Codex app-server the bridge runs (and the
    // waits on them), a visible start under way, a wait for the main thread;
    // queued completions end without waiting. Records are left as they were
    // last written ("working" stays "working"), and nothing is written
    // after. Returns at once; callable from any thread.
    void stop();

    std::optional<nlohmann::json> existingTask(const std::string& requestID) const {
        return store_.existingTask(requestID);
    }
    // The first executable of VELMORA_CODEX_BIN, ~/.local/bin/codex and the
    // usual install places. Throws Error.
    std::string codexExecutableURL() const;
    // VELMORA_VOICE_WORKSPACE, else ~/Velmora Voice Workspace; created with
    // mode 0700. Throws Error for the root or the home folder itself.
    std::string voiceWorkspaceURL() const;

    // The first message of the task's turn; `receipt` marks it for the visible start.
    static std::string handoffPrompt(const TaskRequest& request, const std::string& receipt, bool usesVelmora);
    static std::string taskTitle(const std::string& persona, const std::string& command);
    // The effort sent with the service's models for a normalised intensity ("Pro" for "pro").
    static std::string codexEffort(const std::string& intensity);
    static std::string appVersion();

private:
    struct Shared {
        StopSignal signal;
        std::mutex mutex;
        std::vector<std::weak_ptr<CodexAppServerClient>> clients;
    };
    struct Completion;
    struct Request;

    std::shared_ptr<CodexAppServerClient> startClient(const std::string& executable);
    // Resumes the requested thread or starts one, and names it; its id. Throws Error.
    std::string openThread(CodexAppServerClient& client, const Request& request, const std::string& workspace);
    nlohmann::json newRecord(const Request& request, const std::string& threadID) const;
    // The id of the turn carrying the handoff prompt. Throws Error.
    std::string startTurn(CodexAppServerClient& client, const Request& request, const std::string& threadID,
                          const std::string& workspace, const std::string& receipt);
    bool isStopped() const;
    nlohmann::json startThread(CodexAppServerClient& client, const std::string& workspace, bool usesVelmora);
    // The turn's end, recorded, and the task's end reported.
    static nlohmann::json complete(Completion& completion);
    static nlohmann::json completeTurn(Completion& completion);

    Platform& platform_;
    TaskRecordStore store_;
    VisibleTurnStarter startVisibleTurn_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // Last: drained (its wait ended by stop) before the rest goes away.
    std::shared_ptr<Queue> completionQueue_;
};

// Opens "codex://threads/<id>" with the Codex application, on the main thread
// (waiting for it when called elsewhere, until `stop` is set at the latest).
// Nothing when VELMORA_CODEX_NO_OPEN is "1", the link is not a URL, or Codex
// is not installed.
void openCodexThread(Platform& platform, const std::string& deepLink, const StopSignal* stop = nullptr);

}  // namespace velmora
