#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "handoff/StopSignal.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// How a Claude Code task run ended.
struct ClaudeTaskProcessResult {
    int exitCode = 0;
    std::string output;  // standard output, as written
    std::string error;   // standard error, trimmed
};

// Runs Claude Code for one task in `workspace`, its standard output and error
// going to private files in the temporary folder, which are removed however
// the run ends. Polls every 0.1 s (through the platform clock) for at most
// `limit`; a run still going then is ended with the tools it started (its
// process group: terminated, and killed 3 s later if still there) and the
// call throws the thirty-minute text. When `stop` is set the run's process
// group is ended the same way, at once, and the call throws
// StopSignal::kStoppedText without waiting for the group to go. Throws the
// launch's Error. Blocks its caller: never the main thread.
ClaudeTaskProcessResult runClaudeTaskProcess(Platform& platform, const std::string& executable,
                                             const std::string& workspace, std::vector<std::string> arguments,
                                             EnvironmentMap environment,
                                             std::chrono::duration<double> limit = std::chrono::seconds(1800),
                                             const StopSignal* stop = nullptr);

}  // namespace velmora
