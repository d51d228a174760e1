#include "handoff/VelmoraCodexTaskBridge.hpp"

#include "platform/RegularExpression.hpp"
#include "platform/Text.hpp"

// The texts a Codex voice task sends: the thread's title, the effort and the
// handoff prompt.

namespace velmora {

std::string VelmoraCodexTaskBridge::taskTitle(const std::string& persona, const std::string& command) {
    static const RegularExpression whiteSpace(R"(\s+)");
    return "Alexa \u00B7 " + persona + " \u00B7 " + graphemePrefix(whiteSpace.replacingMatches(command, " "), 72);
}

std::string VelmoraCodexTaskBridge::codexEffort(const std::string& intensity) {
    if (intensity == "low" || intensity == "medium") return intensity;
    if (intensity == "extra-high") return "xhigh";
    if (intensity == "pro") return "Pro";
    return "high";
}

std::string VelmoraCodexTaskBridge::handoffPrompt(const TaskRequest& request, const std::string& receipt,
                                                  bool usesVelmora) {
    std::string prompt =
        "[Velmora Zovovud voice handoff]\nYou were summoned through Alexa as \"" + request.persona + "\"";
    if (!request.agentTitle.empty()) prompt += ", the member's " + request.agentTitle + " Agent";
    if (!request.agentId.empty()) prompt += " (canonical Agent ID " + request.agentId + ")";
    prompt += ". Complete the user's task autonomously in this native Codex task, using ";
    prompt += usesVelmora ? "Velmora intelligence" : "the user's existing OpenAI subscription";
    prompt += ". Keep the final response concise and outcome-first so Alexa can read a short status, while leaving "
              "full work and details here in Codex.\n\n";
    prompt += agentProvenance(request);
    prompt += "\n\nZovovud handoff receipt: " + receipt;
    prompt += "\n\nSafety boundary: do not make a purchase, send a message, delete user data, submit a form, book "
              "anything, or accept legal terms. If one of those final actions is required, prepare everything safely "
              "and tell the user exactly what remains for them to approve in Codex.\n\nUser request:\n" +
              request.command;
    return prompt;
}

}  // namespace velmora
