#include "handoff/ClaudeTaskProcess.hpp"

#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Text.hpp"

namespace velmora {

namespace {

constexpr const char* kDomain = "VelmoraClaudeTaskBridge";
constexpr const char* kTookTooLong = "The Claude Code task took longer than thirty minutes and was stopped safely.";
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::seconds kEndingGrace{3};
// Between the polite end of a stopped run's group and the kill.
constexpr std::chrono::seconds kKillGrace{2};

// The two files of one run, removed when it ends whatever happened.
struct RunFiles {
    RunFiles(FileSystem& files, const std::string& folder) : files(files) {
        std::string identifier = uuidString();
        output = folder + "/velmora-claude-output-" + identifier + ".json";
        error = folder + "/velmora-claude-error-" + identifier + ".txt";
        for (const auto* path : {&output, &error}) {
            if (files.createFileExclusively(*path, "", 0600) != ExclusiveCreation::created) {
                remove();
                throw Error(kDomain, 1, "Claude Code could not complete the task.");
            }
        }
    }
    ~RunFiles() { remove(); }
    void remove() {
        files.removeFile(output);
        files.removeFile(error);
    }
    FileSystem& files;
    std::string output;
    std::string error;
};

std::string temporaryFolder(const Environment& environment) {
    std::string folder = environment.get("TMPDIR").value_or("");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "/tmp" : folder;
}

}  // namespace

ClaudeTaskProcessResult runClaudeTaskProcess(Platform& platform, const std::string& executable,
                                             const std::string& workspace, std::vector<std::string> arguments,
                                             EnvironmentMap environment, std::chrono::duration<double> limit,
                                             const StopSignal* stop) {
    const StopSignal unstoppable;
    const StopSignal& signal = stop ? *stop : unstoppable;
    if (signal.isStopped()) throw Error(kDomain, 1, StopSignal::kStoppedText);
    RunFiles files(platform.files, temporaryFolder(platform.environment));
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = std::move(arguments);
    spec.environment = std::move(environment);
    spec.workingDirectory = workspace;
    spec.standardOutputFile = files.output;
    spec.standardErrorFile = files.error;
    // Claude Code runs tools as children of its own: ending the task ends them too.
    spec.newProcessGroup = true;
    auto child = platform.processes.launch(spec, {});
    // A stop ends the group as the time limit does, without waiting for it:
    // SIGTERM now, SIGKILL to whatever of it is left a moment later.
    StopSignal::Registration ending = signal.registerStopper([child] { child->terminateThenKill(kKillGrace); });

    auto deadline = platform.clock.monotonicNow() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    while (child->isRunning() && platform.clock.monotonicNow() < deadline) {
        if (!signal.sleepFor(platform.clock, kPollInterval)) break;
    }
    if (signal.isStopped()) throw Error(kDomain, 1, StopSignal::kStoppedText);
    if (child->isRunning()) {
        child->terminate();
        auto grace = platform.clock.monotonicNow() + kEndingGrace;
        while (child->isRunning() && platform.clock.monotonicNow() < grace) platform.clock.sleepFor(kPollInterval);
        // Nothing of a task outlives it: a child that ignored the request ends now.
        if (child->isRunning()) child->forceTerminate();
        throw Error(kDomain, 1, kTookTooLong);
    }
    auto status = child->waitForExit(std::chrono::seconds(5));
    ClaudeTaskProcessResult result;
    result.exitCode = status ? status->terminationStatus() : -1;
    result.output = platform.files.readFile(files.output).value_or("");
    result.error = trimmed(platform.files.readFile(files.error).value_or(""));
    return result;
}

}  // namespace velmora
