#include "platform/linux/LoginShellCommandRunner.hpp"

#include <chrono>
#include <mutex>

#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {
namespace {

// Time between the polite termination of a timed-out command's group and the kill.
constexpr auto kKillGrace = std::chrono::seconds(2);
// Most output kept; the commands print little, a runaway one must not fill memory.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;

}  // namespace

LoginShellCommandRunner::LoginShellCommandRunner(Processes& processes, const Environment& environment, std::string shell)
    : processes_(processes), environment_(environment), shell_(std::move(shell)) {}

ShellResult LoginShellCommandRunner::runShell(const std::string& command, double timeoutSeconds) {
    return run(command, timeoutSeconds, false);
}

ShellResult LoginShellCommandRunner::runShellToCompletion(const std::string& command, double timeoutSeconds) {
    return run(command, timeoutSeconds, true);
}

ShellResult LoginShellCommandRunner::run(const std::string& command, double timeoutSeconds, bool survivesQuit) {
    struct Output {
        std::mutex mutex;
        std::string text;
    };
    auto output = std::make_shared<Output>();
    ProcessSpec spec;
    spec.executable = shell_;
    spec.arguments = {"-l", "-c", command};
    spec.environment = environment_.all();
    spec.mergeStandardError = true;
    spec.newProcessGroup = true;
    spec.survivesQuit = survivesQuit;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [output](const std::string& chunk, OutputStream) {
        std::lock_guard lock(output->mutex);
        if (output->text.size() < kOutputLimit) output->text.append(chunk, 0, kOutputLimit - output->text.size());
    };

    std::shared_ptr<ChildProcess> process;
    try {
        process = processes_.launch(spec, std::move(callbacks));
    } catch (const Error& error) {
        return {"Failed to launch shell: " + error.message, 1};
    }

    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(timeoutSeconds < 0 ? 0 : timeoutSeconds));
    auto status = process->waitForExit(timeout);
    if (!status) {
        // Answered at once; the group is ended in the background (a command
        // left running at quit is not touched).
        process->terminateThenKill(kKillGrace);
        return {"Timed out.", 1};
    }
    std::lock_guard lock(output->mutex);
    return {isValidUTF8(output->text) ? trimmed(output->text) : std::string(), status->terminationStatus()};
}

}  // namespace velmora
