#include "platform/linux/LoginShellCommandRunner.hpp"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {
namespace {

// Time between the polite termination of a timed-out command and the kill.
constexpr auto kKillGrace = std::chrono::seconds(2);

void reapTimedOut(std::shared_ptr<ChildProcess> process) {
    std::thread([process] {
        pid_t group = process->pid();
        process->terminate();
        auto deadline = std::chrono::steady_clock::now() + kKillGrace;
        process->waitForExit(kKillGrace);
        // The shell may be gone while a grandchild of its group lives on.
        while (std::chrono::steady_clock::now() < deadline && ::kill(-group, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
        process->forceTerminate();
        process->waitForExit(std::chrono::seconds(30));
    }).detach();
}

}  // namespace

LoginShellCommandRunner::LoginShellCommandRunner(Processes& processes, const Environment& environment, std::string shell)
    : processes_(processes), environment_(environment), shell_(std::move(shell)) {}

ShellResult LoginShellCommandRunner::runShell(const std::string& command, double timeoutSeconds) {
    auto output = std::make_shared<std::string>();
    auto outputMutex = std::make_shared<std::mutex>();
    ProcessSpec spec;
    spec.executable = shell_;
    spec.arguments = {"-l", "-c", command};
    spec.environment = environment_.all();
    spec.mergeStandardError = true;
    spec.newProcessGroup = true;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [output, outputMutex](const std::string& chunk, OutputStream) {
        std::lock_guard lock(*outputMutex);
        output->append(chunk);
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
        reapTimedOut(process);
        return {"Timed out.", 1};
    }
    std::string text;
    {
        std::lock_guard lock(*outputMutex);
        text = *output;
    }
    return {isValidUTF8(text) ? trimmed(text) : std::string(), status->terminationStatus()};
}

}  // namespace velmora
