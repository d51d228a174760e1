#include "platform/linux/LoginShellCommandRunner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {
namespace {

// Time between the polite termination of a timed-out command's group and the kill.
constexpr auto kKillGrace = std::chrono::seconds(2);
// Most output kept; the commands print little, a runaway one must not fill memory.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
// Where a login shell finds the system's programs when our PATH lacks them
// (the PATH that /etc/profile sets).
constexpr const char* kSystemProgramFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> locateProgram(const std::string& name, const std::optional<std::string>& path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? std::optional(name) : std::nullopt;
    std::vector<std::string> folders;
    std::string list = path.value_or("");
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = std::min(list.find(':', start), list.size());
        // Only absolute folders: an empty or relative entry would search the working folder.
        if (end > start && list[start] == '/') folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    folders.insert(folders.end(), std::begin(kSystemProgramFolders), std::end(kSystemProgramFolders));
    for (const auto& folder : folders) {
        std::string candidate = folder + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

LoginShellCommandRunner::LoginShellCommandRunner(Processes& processes, const Environment& environment, std::string shell)
    : processes_(processes), environment_(environment), shell_(std::move(shell)) {}

ShellResult LoginShellCommandRunner::runShell(const std::string& command, double timeoutSeconds) {
    ProcessSpec spec;
    spec.executable = shell_;
    spec.arguments = {"-l", "-c", command};
    return run(std::move(spec), timeoutSeconds);
}

ShellResult LoginShellCommandRunner::runShellToCompletion(const std::string& command, double timeoutSeconds) {
    ProcessSpec spec;
    spec.executable = shell_;
    spec.arguments = {"-l", "-c", command};
    spec.survivesQuit = true;
    return run(std::move(spec), timeoutSeconds);
}

ShellResult LoginShellCommandRunner::runProgram(const std::string& name, const std::vector<std::string>& arguments,
                                                double timeoutSeconds) {
    auto executable = locateProgram(name, environment_.get("PATH"));
    if (!executable) return {name + ": command not found", 127};
    ProcessSpec spec;
    spec.executable = *executable;
    spec.arguments = arguments;
    return run(std::move(spec), timeoutSeconds);
}

ShellResult LoginShellCommandRunner::run(ProcessSpec spec, double timeoutSeconds) {
    struct Output {
        std::mutex mutex;
        std::string text;
    };
    auto output = std::make_shared<Output>();
    spec.environment = environment_.all();
    spec.mergeStandardError = true;
    spec.newProcessGroup = true;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [output](const std::string& chunk, OutputStream) {
        std::lock_guard lock(output->mutex);
        if (output->text.size() < kOutputLimit) output->text.append(chunk, 0, kOutputLimit - output->text.size());
    };

    std::shared_ptr<ChildProcess> process;
    try {
        process = processes_.launch(spec, std::move(callbacks));
    } catch (const Error& error) {
        return {(spec.executable == shell_ ? "Failed to launch shell: " : "Failed to launch program: ") + error.message, 1};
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
