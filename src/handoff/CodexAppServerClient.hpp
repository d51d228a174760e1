#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/JsonRpcChild.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// How a Codex turn ended.
struct CodexTurnCompletion {
    std::string status;
    std::string finalMessage;  // empty when none
    std::string error;         // empty when none
    bool operator==(const CodexTurnCompletion&) const = default;
};

// The task bridge's own "codex app-server --stdio" child: plain requests and
// the waits a voice handoff needs (the turns of a thread, a turn whose prompt
// is readable, the turn the desktop app started, a turn until it finishes).
//
// Unlike the chat client, a reply whose "result" is missing or not an object
// is an empty object and standard output has no buffer limit. `stop` ends
// every wait at once: a request waiting for its reply fails, and a polling
// wait fails at its next request (its pauses end early).
//
// Requests wait in real time on the child; the polling waits take their
// deadlines and pauses from the platform's clock. Called from the bridge's
// work queues, never from the main thread. Errors: domain
// "VelmoraCodexAppServer", code 1, at most 600 characters.
class CodexAppServerClient {
public:
    using Seconds = std::chrono::duration<double>;

    // Starts "<executable> app-server --stdio" with the command environment;
    // throws the launch Error.
    CodexAppServerClient(Platform& platform, const std::string& executable);
    ~CodexAppServerClient();
    CodexAppServerClient(const CodexAppServerClient&) = delete;
    CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

    // The "result" object of the reply; throws Error.
    nlohmann::json request(const std::string& method, const nlohmann::json& params, Seconds timeout);
    // One message as a line; throws Error when it cannot be written.
    void send(const nlohmann::json& message);

    // The ids of the thread's turns. Throws Error.
    std::set<std::string> turnIDs(const std::string& threadID);
    // Whether the turn shows the user's message before the time-out.
    bool waitForReadableTurn(const std::string& threadID, const std::string& turnID, Seconds timeout);
    // The latest turn that runs (or already completed) and is not excluded;
    // after the time-out, the fallback turn when it still runs. Throws Error.
    std::string waitForRunningTurn(const std::string& threadID, const std::set<std::string>& excluding,
                                   const std::string& fallbackTurnID, Seconds timeout);
    // Reads the thread every second until the turn is finished. Throws Error.
    CodexTurnCompletion waitForTurnByPolling(const std::string& threadID, const std::string& turnID, Seconds timeout);

    // Once: ends the process and closes its input. Returns at once.
    void stop();
    bool isRunning();
    // Waits for the process to end (after stop: to be reaped). Not on the main thread.
    bool waitForExit(std::chrono::milliseconds timeout) { return child_.waitForExit(timeout); }
    // A turn the server reported finished by notification.
    std::optional<CodexTurnCompletion> notifiedCompletion(const std::string& turnID);

    // "thread"."turns" of a "thread/read" reply; empty when any is not an object.
    static std::vector<nlohmann::json> turns(const nlohmann::json& response);
    // The value's text trimmed; nothing when absent, null or empty.
    static std::optional<std::string> string(const nlohmann::json* value);
    static std::optional<std::string> string(const nlohmann::json& object, const std::string& key);
    // The final answer of a turn, else its last agent message, else empty.
    static std::string finalMessage(const nlohmann::json& turn);
    // "error"."message" of a turn, or empty.
    static std::string turnError(const nlohmann::json& turn);
    // The turn's status lower-cased without "_" and "-".
    static std::string normalisedStatus(const nlohmann::json& turn);
    static bool responseContainsReadableTurn(const nlohmann::json& response, const std::string& turnID);
    // The answer to a server request, in the shape its method takes: approvals
    // declined (the older "applyPatchApproval" and "execCommandApproval"
    // "denied" with a reason), a permissions request granted nothing, user input left empty,
    // an MCP elicitation declined, anything else refused.
    static nlohmann::json answerServerRequest(const std::string& method);

private:
    [[noreturn]] void fail(const std::string& text) const;
    // A pause between polls through the clock, cut short once the client is
    // stopped or the process has ended.
    void pause(Seconds duration);
    // The thread's turns, oldest first, as "thread"."turns" (at most kListedTurns, the latest).
    nlohmann::json readThread(const std::string& threadID, Seconds timeout);
    // A request's result, or the failure `request` raises for it.
    nlohmann::json settle(const std::string& method, JsonRpcChild::Outcome outcome);
    static constexpr int kListedTurns = 50;
    void onNotification(const std::string& method, const nlohmann::json& params);
    void onStandardError(std::string_view chunk);

    Platform& platform_;
    // Guarded by child_'s lock.
    std::map<std::string, CodexTurnCompletion> completions_;
    std::map<std::string, std::string> finalMessages_;
    std::string stderrText_;
    // Set once Codex showed it has no "thread/turns/list"; turns are then read with "thread/read".
    std::atomic<bool> turnsListRefused_{false};
    // Last: it is stopped, and its readers detached, before the state above goes away.
    JsonRpcChild child_;
};

}  // namespace velmora
