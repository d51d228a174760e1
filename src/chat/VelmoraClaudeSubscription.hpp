#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/ChatEngine.hpp"
#include "chat/ClaudeCodeCommandLine.hpp"

namespace velmora {

// Text chat answered by the user's own Claude subscription through a private
// Claude Code in stream-json mode with every tool, setting source and MCP
// server switched off. Runs live in memory under caller-chosen identifiers;
// `start` answers at once and a worker on the global queue produces the
// reply, which the caller polls with `read`. `stop` tells every Claude Code
// process to end.
//
// The run store's lock is never held while waiting on Claude Code, and never
// together with a client's condition lock.
class VelmoraClaudeSubscription : public ChatEngine {
public:
    // With no lookup, Claude Code is found at its fixed locations.
    static std::shared_ptr<VelmoraClaudeSubscription> create(Platform& platform, ExecutableLookup executable = {});

    static const char* const kSystemPrompt;

    // A chat's Claude Code client, not started: the chat arguments, the seven
    // variables of the command environment and a private temporary folder.
    static std::shared_ptr<SubscriptionClaudeClient> makeClient(Platform& platform, const std::string& executable);

private:
    VelmoraClaudeSubscription(Platform& platform, ExecutableLookup executable);

    nlohmann::json status() override;
    void runWorker(const std::string& runId) override;
};

}  // namespace velmora
