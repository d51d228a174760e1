#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handoff/StopSignal.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Which intelligence the Codex app uses, read and switched through the
// "codex-velmora" wrapper in ~/.local/bin. Called on the dispatcher's worker
// queues, never on the main thread: the wrapper blocks, and the restart of a
// running Codex app runs on the main thread while the caller waits.
class CodexIntelligenceControl {
public:
    struct ParsedStatus {
        bool enabled = false;
        std::string intensity = "high";
        std::string label = "OpenAI intelligence";
        bool operator==(const ParsedStatus&) const = default;
    };

    explicit CodexIntelligenceControl(Platform& platform) : platform_(platform) {}

    // "supported", "installed", "enabled", "intensity", "label" (and "reason"
    // when the wrapper is missing). Throws Error.
    nlohmann::json status();
    // Params "enabled" (boolean) and "intensity"; the status afterwards with
    // "restarted". Throws Error.
    nlohmann::json switchIntelligence(const nlohmann::json& params);
    // Quits a running Codex app politely (4 s), then by force (8 s), and opens
    // it again; true when it ran and was reopened. Blocks the calling thread
    // while the main thread does the work, until `stop` at the latest;
    // returns false on the main thread.
    bool restartCodexIfRunning();
    // The wrapper's trimmed combined output and exit code; never throws. The
    // wrapper leads a process group: at the time-out, or at once at `stop`,
    // the group gets SIGTERM and, 2 seconds later, SIGKILL, and the call
    // returns without waiting for it.
    ShellResult runWrapper(const std::vector<std::string>& arguments, double timeoutSeconds);

    // Ends the wrapper runs and the waits under way and refuses later ones
    // (a switch cut short is reported as not done). Returns at once;
    // callable from any thread.
    void stop() { stop_.stop(); }

    bool wrapperInstalled() const;
    std::string wrapperPath() const;

    static ParsedStatus parseStatus(const std::string& output);
    // One of "low", "medium", "high", "extra-high", "pro" ("high" when absent
    // or null); throws Error for anything else.
    static std::string normaliseIntensity(const nlohmann::json* value);
    // "velmora", "claude-desktop" or "native" ("native" when absent).
    static std::string normaliseIntelligenceSource(const nlohmann::json* value);
    // "Low", "Medium", "High", "Extra High", "Pro".
    static std::string label(const std::string& intensity);

private:
    Platform& platform_;
    StopSignal stop_;
};

}  // namespace velmora
