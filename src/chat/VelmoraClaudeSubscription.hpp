#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/ChatRunStore.hpp"
#include "chat/ClaudeCodeCommandLine.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Text chat answered by the user's own Claude subscription through a private
// Claude Code in stream-json mode with every tool, setting source and MCP
// server switched off. Runs live in memory under caller-chosen identifiers;
// `start` answers at once and a worker on the global queue produces the
// reply, which the caller polls with `read`.
//
// The run store's lock is never held while waiting on Claude Code, and never
// together with a client's condition lock.
class VelmoraClaudeSubscription : public std::enable_shared_from_this<VelmoraClaudeSubscription> {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;

    // With no lookup, Claude Code is found at its fixed locations.
    static std::shared_ptr<VelmoraClaudeSubscription> create(Platform& platform, ExecutableLookup executable = {});

    // "status", "start", "read" or "cancel"; throws Error with the member's message.
    nlohmann::json perform(const std::string& method, const nlohmann::json& params);
    // Cancels every run and tells every Claude Code process to end; later
    // requests fail. Returns at once: the processes are reaped and their
    // folders removed in the background.
    void stop();
    // No worker is scheduled or running. Workers use the platform, so whoever
    // takes the platform away waits for this after `stop`.
    bool idle();

    static const char* const kSystemPrompt;

    // A chat's Claude Code client, not started: the chat arguments, the seven
    // variables of the command environment and a private temporary folder.
    static std::shared_ptr<SubscriptionClaudeClient> makeClient(Platform& platform, const std::string& executable);

private:
    VelmoraClaudeSubscription(Platform& platform, ExecutableLookup executable);

    nlohmann::json status();
    nlohmann::json performRun(const std::string& method, const nlohmann::json& params);
    void work(const std::string& runId);
    void runWorker(const std::string& runId);

    Platform& platform_;
    ExecutableLookup executable_;

    ChatRunStore runs_;
};

}  // namespace velmora
