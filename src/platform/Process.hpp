#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora {

using EnvironmentMap = std::map<std::string, std::string>;

enum class OutputStream { standardOutput, standardError };

struct ProcessSpec {
    std::string executable;                   // absolute path, or a name searched in the PATH
    std::vector<std::string> arguments;       // without the executable itself
    std::optional<EnvironmentMap> environment;  // none: inherit ours
    std::string workingDirectory;             // empty: inherit ours
    bool pipeStandardInput = false;           // otherwise /dev/null
    bool mergeStandardError = false;          // standard error joins standard output
    bool newProcessGroup = false;             // the child leads a process group of its own
};

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    bool signaled = false;
    int signal = 0;
    // The termination status as one integer: the exit code, or the signal number.
    int terminationStatus() const { return signaled ? signal : code; }
};

struct ProcessCallbacks {
    // Called on the process's reader thread with each chunk as it arrives.
    std::function<void(const std::string& chunk, OutputStream stream)> onOutput;
    // Called once on the reader thread after the last output chunk.
    std::function<void(const ExitStatus&)> onExit;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual pid_t pid() const = 0;
    virtual bool isRunning() const = 0;
    // Writes to standard input; false when the pipe is closed or was never opened.
    virtual bool write(const std::string& data) = 0;
    virtual void closeStandardInput() = 0;
    // SIGTERM (polite) and SIGKILL, to the process or, with a process group,
    // to the whole group. Nothing happens once the process has been reaped.
    virtual void terminate() = 0;
    virtual void forceTerminate() = 0;
    // Waits until the process ended and its output was delivered.
    virtual std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) = 0;
};

class Processes {
public:
    virtual ~Processes() = default;
    // Throws Error when the executable cannot be started.
    virtual std::shared_ptr<ChildProcess> launch(const ProcessSpec& spec, ProcessCallbacks callbacks) = 0;
};

}  // namespace velmora
