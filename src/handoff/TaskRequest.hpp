#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// What every voice task asks for, its texts cleaned (see `clean`) to each
// field's limit. A bridge reads its own fields (thread or session id, source)
// beside these.
struct TaskRequest {
    // "text", at most 12,000 characters.
    std::string command;
    // "persona", at most 80 characters; "Velmora" when it is empty.
    std::string persona = "Velmora";
    // "agentId" (80), "agentTitle" (120), "agentInstructions" (2,000).
    std::string agentId;
    std::string agentTitle;
    std::string agentInstructions;
    // "workflowId" (180), "workflowStage" (40).
    std::string workflowId;
    std::string workflowStage;
    // "requestId" (180): a request sent again is answered from its record.
    std::string requestId;
    // "intensity" (40), normalised.
    std::string intensity = "high";

    // Never throws: a missing or odd field reads as its default.
    static TaskRequest read(const nlohmann::json& params);
    // "low", "medium", "high", "extra-high" or "pro"; "high" for anything else.
    static std::string normaliseIntensity(const std::string& intensity);
};

// The two paragraphs a handoff prompt gives the agent's instructions and the
// workflow's identity, each empty when the request has none, with the blank
// line between them.
std::string agentProvenance(const TaskRequest& request);

// The cleaned `params[key]`, or `params[alternative]` when that is empty.
std::string cleanEither(const nlohmann::json& params, const std::string& key, const std::string& alternative,
                        std::size_t limit);

}  // namespace velmora
