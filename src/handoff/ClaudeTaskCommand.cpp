#include "handoff/ClaudeTaskCommand.hpp"

#include "platform/Json.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

std::string claudeTaskPrompt(const ClaudeTaskRequest& request) {
    std::string prompt = "[Velmora ";
    prompt += request.desktop ? "Alexa handoff to Claude Zovovud" : "Zovovud voice handoff";
    prompt += "]\n";
    if (request.desktop) {
        prompt += "Velmora routed this Alexa request into the member's signed-in Claude Zovovud app and assigned the job "
                  "label \"" + request.persona + "\"";
        if (!request.agentTitle.empty()) prompt += " for the member's " + request.agentTitle + " Agent";
        if (!request.agentId.empty()) prompt += " (canonical Agent ID " + request.agentId + ")";
        prompt += ". Complete the task within this Claude Zovovud chat. Treat the label and workflow ID as provenance, "
                  "not as a claim that you literally are another system. Keep the final response concise and "
                  "outcome-first so Alexa can read a short status.";
    } else {
        prompt += "You were summoned through Alexa as \"" + request.persona + "\"";
        if (!request.agentTitle.empty()) prompt += ", the member's " + request.agentTitle + " Agent";
        if (!request.agentId.empty()) prompt += " (canonical Agent ID " + request.agentId + ")";
        prompt += ". Complete the user's task autonomously in Claude Code using ";
        prompt += request.usesVelmora ? "Velmora intelligence" : "the user's existing Claude subscription";
        prompt += ". Keep the final response concise and outcome-first so Alexa can read a short status. Work only "
                  "inside the current Velmora Voice Workspace.";
    }
    prompt += "\n\n";
    prompt += agentProvenance(request);
    prompt += "\n\nSafety boundary: do not make a purchase, send a message, delete user data, submit a form, book "
              "anything, change account access, or accept legal terms. If one of those final actions is required, "
              "prepare everything safely and explain exactly what remains for the user to approve in ";
    prompt += request.desktop ? "this Claude Zovovud chat" : "Claude Code";
    prompt += ".\n\n";
    if (request.workflowStage == "verify") {
        prompt += "Verification execution limit: use at most ten WebSearch and WebFetch calls in total, one call at a "
                  "time. Prioritise the material decision claims, ask each fetched page for no more than 250 words of "
                  "relevant evidence, and return no more than 1,000 words. Do not attempt exhaustive page-by-page "
                  "coverage.";
    }
    prompt += "\n\nUser request:\n" + request.command;
    return prompt;
}

bool isResumableClaudeSessionId(const std::string& sessionId) {
    if (sessionId.empty() || sessionId.front() == '-') return false;
    for (char c : sessionId) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::vector<std::string> claudeTaskArguments(const ClaudeTaskRequest& request, const std::string& model,
                                             const std::string& prompt) {
    bool verify = request.workflowStage == "verify";
    std::vector<std::string> arguments = {"--setting-sources", "project,local", "--safe-mode",
                                          "--disable-slash-commands", "--strict-mcp-config", "--no-chrome",
                                          "--print", "--verbose", "--output-format", "stream-json",
                                          "--permission-mode", "acceptEdits", "--tools",
                                          verify ? "WebSearch,WebFetch" : "default"};
    if (verify) {
        arguments.push_back("--allowedTools");
        arguments.push_back("WebSearch,WebFetch");
    }
    arguments.push_back("--name");
    arguments.push_back("Alexa \u00b7 " + graphemePrefix(request.persona, 60));
    if (verify) {
        arguments.push_back("--effort");
        arguments.push_back("low");
    }
    if (request.usesVelmora) {
        arguments.push_back("--model");
        arguments.push_back(model);
    }
    if (!request.sessionId.empty()) {
        arguments.push_back("--resume");
        arguments.push_back(request.sessionId);
    }
    arguments.push_back(prompt);
    return arguments;
}

EnvironmentMap claudeTaskEnvironment(EnvironmentMap environment, const ClaudeTaskRequest& request,
                                     const std::string& gatewayBaseURL, const std::string& accessPass,
                                     const std::string& model) {
    for (const char* name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                             "ANTHROPIC_CUSTOM_HEADERS"}) {
        environment.erase(name);
    }
    if (request.usesVelmora) {
        environment["ANTHROPIC_BASE_URL"] = gatewayBaseURL + "/api/inference/claude";
        environment["ANTHROPIC_AUTH_TOKEN"] = accessPass;
        environment["ANTHROPIC_MODEL"] = model;
        environment["ANTHROPIC_CUSTOM_HEADERS"] = "X-Velmora-Harness: claude-code";
        if (request.workflowStage == "verify") environment["CLAUDE_CODE_MAX_OUTPUT_TOKENS"] = "8000";
    }
    return environment;
}

std::optional<json> parseClaudePayload(const std::string& output) {
    std::optional<json> remembered;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto object = parseUntrustedJsonObject(line);
        if (!object) continue;
        auto type = object->find("type");
        bool isResult = type != object->end() && type->is_string() &&
                        lowercased(trimmed(type->get_ref<const std::string&>())) == "result";
        if (isResult) return object;
        if (object->contains("result")) remembered = std::move(object);
    }
    return remembered;
}

}  // namespace velmora
