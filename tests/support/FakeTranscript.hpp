#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// What a fake program wrote to its transcript file: one JSON object per line,
// {"launch": {pid, arguments, cwd, environment…}} when it started and
// {"received": <message>} for what it read. Empty when the file does not exist.
std::vector<nlohmann::json> readTranscript(const std::string& path);

// The "launch" entries, in order.
std::vector<nlohmann::json> transcriptLaunches(const std::vector<nlohmann::json>& entries);

// The received messages whose `key` member (a JSON-RPC "method", a stream-json
// "type"…) equals `value`, in order.
std::vector<nlohmann::json> transcriptReceived(const std::vector<nlohmann::json>& entries, const std::string& key,
                                               const std::string& value);

// Every launched fake has ended (its pid is gone).
bool allLaunchesEnded(const std::vector<nlohmann::json>& launches);

}  // namespace velmora::testing
