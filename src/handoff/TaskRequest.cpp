#include "handoff/TaskRequest.hpp"

#include "handoff/TaskRecords.hpp"
#include "platform/Text.hpp"

namespace velmora {

TaskRequest TaskRequest::read(const nlohmann::json& params) {
    TaskRequest r;
    r.command = clean(params, "text", 12000);
    r.persona = clean(params, "persona", 80);
    if (r.persona.empty()) r.persona = "Velmora";
    r.agentId = clean(params, "agentId", 80);
    r.agentTitle = clean(params, "agentTitle", 120);
    r.agentInstructions = clean(params, "agentInstructions", 2000);
    r.workflowId = clean(params, "workflowId", 180);
    r.workflowStage = clean(params, "workflowStage", 40);
    r.requestId = clean(params, "requestId", 180);
    r.intensity = normaliseIntensity(clean(params, "intensity", 40));
    return r;
}

std::string TaskRequest::normaliseIntensity(const std::string& intensity) {
    std::string result = lowercased(intensity);
    for (char& c : result) {
        if (c == '_' || c == ' ') c = '-';
    }
    if (result == "xhigh") result = "extra-high";
    if (result == "low" || result == "medium" || result == "high" || result == "extra-high" || result == "pro") {
        return result;
    }
    return "high";
}

std::string agentProvenance(const TaskRequest& request) {
    std::string text;
    if (!request.agentInstructions.empty()) {
        text += "Canonical Agent instructions, subordinate to the safety boundary below: " + request.agentInstructions;
    }
    text += "\n\n";
    if (!request.workflowId.empty()) {
        text += "Workflow provenance: " + request.workflowId + ", stage " + request.workflowStage +
                ". Preserve this identity in the result.";
    }
    return text;
}

std::string cleanEither(const nlohmann::json& params, const std::string& key, const std::string& alternative,
                        std::size_t limit) {
    std::string value = clean(params, key, limit);
    return value.empty() ? clean(params, alternative, limit) : value;
}

}  // namespace velmora
