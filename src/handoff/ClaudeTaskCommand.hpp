#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handoff/TaskRequest.hpp"
#include "platform/Process.hpp"

namespace velmora {

// What a voice task for Claude asks for, its texts already cleaned.
struct ClaudeTaskRequest : TaskRequest {
    // "sessionId" (or "session_id"), at most 180 characters: the Claude Code session to resume.
    std::string sessionId;
    // Whether the task runs in the Claude Zovovud app rather than Claude Code.
    bool desktop = false;
    // Whether Claude Code runs on the service's models.
    bool usesVelmora = false;
};

// The handoff prompt, exact to the byte.
std::string claudeTaskPrompt(const ClaudeTaskRequest& request);

// Whether a session id may follow "--resume": ASCII letters, digits, "-" and
// "_", not beginning with "-" (Claude Code would read that as an option).
bool isResumableClaudeSessionId(const std::string& sessionId);

// Claude Code's arguments for a task, in their order; the prompt comes last.
// The model is passed only on the service's models.
std::vector<std::string> claudeTaskArguments(const ClaudeTaskRequest& request, const std::string& model,
                                             const std::string& prompt);

// Claude Code's environment for a task: the command environment with the
// gateway variables set (service models) or every one of them removed.
EnvironmentMap claudeTaskEnvironment(EnvironmentMap commandEnvironment, const ClaudeTaskRequest& request,
                                     const std::string& gatewayBaseURL, const std::string& accessPass,
                                     const std::string& model);

// The task's result object in Claude Code's output: the first line whose
// "type" is "result", else the last object with a "result" member.
std::optional<nlohmann::json> parseClaudePayload(const std::string& output);

}  // namespace velmora
