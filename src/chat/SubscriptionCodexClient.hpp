#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/JsonRpcChild.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The chat's Codex app-server process ("<codex> <leading arguments> app-server
// --stdio") and the turn it streams: agent-message deltas, the completed agent
// message and the turn's final status.
class SubscriptionCodexClient {
public:
    struct Options {
        std::string executable;
        std::vector<std::string> leadingArguments;
        std::string workingDirectory;              // empty: inherit ours
        std::string privateDirectory;              // created with mode 0700 first, the folder it runs in; removed on stop
        std::optional<EnvironmentMap> environment;  // none: inherit ours
        nlohmann::json clientInfo;
        std::size_t bufferLimit = 2'000'000;
        // Largest streamed reply kept; past it the turn counts as failed.
        std::size_t textLimit = 2'000'000;
        std::chrono::duration<double> requestTimeout = std::chrono::seconds(20);
        // How long the turn may go on retrying a lost connection (Codex's "error"
        // notifications with "willRetry") with nothing new streamed before it
        // counts as failed.
        std::chrono::duration<double> networkWait = std::chrono::seconds(90);
        // The answer to every server request: an object with "result" or "error".
        std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)> answerServerRequest;
    };

    // The turn as the reader saw it.
    struct Turn {
        std::string terminal;  // final turn status; empty while it runs
        std::string reply;     // the completed agent message, else the streamed text
        bool networkLost = false;  // ended because Codex kept retrying past `networkWait`
    };

    // The progress text while Codex retries a lost connection.
    static const char* const kWaitingForNetwork;

    SubscriptionCodexClient(Processes& processes, FileSystem& files, Options options);
    ~SubscriptionCodexClient();

    // Creates the private folder, launches the process and shakes hands.
    // Throws the launch or folder Error; returns false (and stops) when the
    // handshake fails.
    bool start();

    // A request waited on for the request time-out; see JsonRpcChild::request.
    JsonRpcChild::Outcome request(const std::string& method, const nlohmann::json& params);

    // Waits until the turn ends, the client stops, the process ends, the
    // deadline, or Codex has retried a lost connection for `networkWait`,
    // handing the streamed text of the current agent message (each new message
    // starts it again), or kWaitingForNetwork while Codex retries, to
    // `progress` (without the client's lock held) whenever it changed, at most
    // every 0.3 seconds.
    Turn waitForTurn(std::chrono::steady_clock::time_point deadline,
                     const std::function<void(const std::string& text)>& progress);

    // Whether a "configWarning" notification or an "error" reply so far
    // contained `text`.
    bool reported(const std::string& text);

    // Returns at once; see JsonLineProcess::stop.
    void stop();
    const std::string& directory() const { return options_.privateDirectory; }

private:
    void onNotification(const std::string& method, const nlohmann::json& params);
    void finishTurn(const std::string& status);
    void keepWarning(const std::string& text);  // lock held

    Options options_;
    // Guarded by child_'s lock.
    std::string text_;
    std::string textItem_;           // "itemId" of the agent message `text_` belongs to
    std::uint64_t textVersion_ = 0;  // counts changes of `text_`
    std::string finalText_;
    std::string terminal_;
    std::optional<std::chrono::steady_clock::time_point> retryingSince_;
    std::string warnings_;  // configuration warnings and error replies, bounded
    // Last: it is stopped, and its reader detached, before the state above goes away.
    JsonRpcChild child_;
};

// The Codex program for chat and sign-in: the first executable of the fixed
// locations (the two application bundles, ~/.local/bin/codex, Homebrew's and
// /usr/local's bin folders), else where npm, nvm, Homebrew or the login
// shell's PATH put it (locateTool).
std::optional<std::string> codexExecutableLocation(Platform& platform);

}  // namespace velmora
