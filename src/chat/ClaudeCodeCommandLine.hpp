#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/StreamJsonChild.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The Claude Code program for chat and sign-in: the first executable of
// ~/.local/bin/claude, Homebrew's and /usr/local's bin folders, else where
// npm, nvm, Homebrew or the login shell's PATH put it (locateTool).
std::optional<std::string> claudeExecutableLocation(Platform& platform);

// The arguments of a chat's Claude Code: stream-json both ways, every tool,
// setting source, MCP server, hook and slash command switched off, the given
// system prompt. The empty arguments are meant.
std::vector<std::string> claudeChatArguments(const std::string& systemPrompt);

// The seven variables a chat's Claude Code keeps from the command environment,
// and the network variables (kNetworkVariables) where set.
EnvironmentMap claudeChatEnvironment(const EnvironmentMap& commandEnvironment);

// The reply as Claude Code streams it: each "assistant" message replaces the
// text with its text blocks joined by line feeds and names the model in use;
// the "result" message gives the final text and ends the turn, "failed" when
// "is_error" is true or its "subtype" is not "success". Nothing changes once
// the turn has ended.
struct ClaudeTurnState {
    std::string text;
    std::string terminal;     // "completed" or "failed"; empty while the turn runs
    std::string actualModel;  // empty until an assistant message names one
    std::uint64_t changes = 0;  // counts replacements of the text

    // One output object with its "type".
    void apply(const std::string& type, const nlohmann::json& message);
    // The turn ends "failed" unless it already ended.
    void fail() {
        if (terminal.empty()) terminal = "failed";
    }
};

// One chat's Claude Code process in stream-json mode: the "initialize"
// exchange (account and models), control requests, the user turn and the
// reply it streams. Every control request from Claude Code is refused.
class SubscriptionClaudeClient {
public:
    static constexpr const char* kToolsUnavailable = "Tools are unavailable in subscription text chat.";

    struct Options {
        std::string executable;
        std::vector<std::string> arguments;
        std::string privateDirectory;               // created with mode 0700, the folder it runs in; removed on stop
        std::optional<EnvironmentMap> environment;  // none: inherit ours
        std::size_t bufferLimit = 2'000'000;
        std::chrono::duration<double> requestTimeout = std::chrono::seconds(20);
    };

    // The turn as the reader saw it.
    struct Turn {
        std::string terminal;     // "completed" or "failed"; empty while it runs
        std::string text;         // the last assistant message's text, then the result's
        std::string actualModel;  // named by an assistant message; empty when none did
    };

    SubscriptionClaudeClient(Processes& processes, FileSystem& files, Options options);
    ~SubscriptionClaudeClient();

    // Launches the process (throwing the launch or folder Error) and takes
    // the "initialize" response. False, with the process stopped, when that
    // exchange fails.
    bool start();

    // Set by a successful start.
    bool subscription() const { return subscription_; }
    const nlohmann::json& models() const { return models_; }

    // A control request waited on for the request time-out.
    StreamJsonChild::Outcome request(const std::string& subtype, const nlohmann::json& params);

    // Sends the user turn. Throws "Sign in with your Claude subscription
    // first." (domain VelmoraClaudeSubscription) without a subscription;
    // false when it could not be written.
    bool sendPrompt(const std::string& text);

    // Waits until the turn ends, the client stops, the process ends or the
    // deadline, handing the text to `progress` (without the client's lock
    // held) whenever it changed, at least every 0.3 seconds.
    Turn waitForTurn(std::chrono::steady_clock::time_point deadline,
                     const std::function<void(const std::string& text)>& progress);

    // Returns at once; see JsonLineProcess::stop.
    void stop() { child_.stop(); }
    bool waitForExit(std::chrono::milliseconds timeout) { return child_.waitForExit(timeout); }
    const std::string& directory() const { return options_.privateDirectory; }

    // Whether an "initialize" account counts as a Claude subscription.
    static bool isSubscription(const nlohmann::json& account);
    // The usable entries of an "initialize" response's "models".
    static nlohmann::json modelEntries(const nlohmann::json& models);

private:
    Options options_;
    bool subscription_ = false;
    nlohmann::json models_ = nlohmann::json::array();
    // Guarded by child_'s lock.
    ClaudeTurnState turn_;
    // Last: it is stopped, and its reader detached, before the state above goes away.
    StreamJsonChild child_;
};

}  // namespace velmora
