#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/ChatRunStore.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// What every chat engine does the same way: "status" goes to the engine,
// "start", "read" and "cancel" to its run store, and each run the store
// creates gets one worker on the global queue that holds the engine weakly.
// An engine brings its run rules (texts and limits), its status and its
// worker; the run rules themselves live in `ChatRunStore`.
//
// The run store's lock is never held while a worker or a status query waits
// on a process.
class ChatEngine : public std::enable_shared_from_this<ChatEngine> {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;

    virtual ~ChatEngine() = default;
    ChatEngine(const ChatEngine&) = delete;
    ChatEngine& operator=(const ChatEngine&) = delete;

    // "status", "start", "read" or "cancel"; throws Error with the member's message.
    nlohmann::json perform(const std::string& method, const nlohmann::json& params);
    // Cancels every run, calls every stopper the run store hands back and
    // refuses later requests. Returns at once: processes are reaped and their
    // folders removed in the background.
    virtual void stop();
    // No worker is scheduled or running. Workers use the platform, so whoever
    // takes the platform away waits for this after `stop`.
    bool idle();

protected:
    // A worker's Error of the rules' domain fails its run with its own
    // message; anything else with `couldNotRespond`.
    ChatEngine(Platform& platform, ExecutableLookup executable, ChatRunRules rules, std::string couldNotRespond);

    virtual nlohmann::json status() = 0;
    // Produces the reply of a run the store created; may throw.
    virtual void runWorker(const std::string& runId) = 0;
    // A "cancel" ended a run that was still "running", after the run's own
    // stopper (if it had one) was called.
    virtual void cancelledRunning() {}

    // A status query's process: kept where `stop` finds it, and ended (by its
    // stopper) when this goes. Throws "This computer connection has ended."
    // once the engine is stopped.
    class StatusProcess {
    public:
        StatusProcess(ChatRunStore& runs, ChatRunStore::Stopper stopper);
        ~StatusProcess();
        StatusProcess(const StatusProcess&) = delete;
        StatusProcess& operator=(const StatusProcess&) = delete;

    private:
        ChatRunStore& runs_;
        ChatRunStore::Stopper stopper_;
        std::uint64_t token_;
    };

private:
    void work(const std::string& runId);

    const std::string domain_;
    const std::string couldNotRespond_;

protected:
    Platform& platform_;
    const ExecutableLookup executable_;
    ChatRunStore runs_;
};

// TMPDIR without trailing slashes, or /tmp.
std::string temporaryFolder(const Environment& environment);

}  // namespace velmora
