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
    bool newSession = false;                  // the child leads a session (and so a process group) of its own
    // Output goes to /dev/null: for programs started and left alone, so a
    // write of theirs never meets a pipe nobody reads.
    bool discardOutput = false;
    // Left running when the application quits (installs, switches): its output
    // goes to an anonymous file instead of a pipe, so it can still write after
    // we are gone, and is delivered in one piece once the process has ended.
    bool survivesQuit = false;
    // Non-empty: standard output, or standard error, is written to this
    // existing file (opened for writing, not truncated) instead of a pipe;
    // nothing of it reaches the callbacks. For long runs whose whole output is
    // read back once they end.
    std::string standardOutputFile;
    std::string standardErrorFile;
};

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    bool signaled = false;
    int signal = 0;
    // Non-zero (the errno of waitid) when how the process ended could not be
    // read, for instance because someone else reaped it; it counts as failed.
    int waitError = 0;
    // The termination status as one integer: the exit code, or the signal
    // number; -1 when it is unknown.
    int terminationStatus() const { return waitError ? -1 : signaled ? signal : code; }
};

struct ProcessCallbacks {
    // Called on the process's reader thread with each chunk as it arrives.
    std::function<void(const std::string& chunk, OutputStream stream)> onOutput;
    // Called once on the reader thread after the last output chunk.
    std::function<void(const ExitStatus&)> onExit;
};

class ChildProcess {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~ChildProcess() = default;
    virtual pid_t pid() const = 0;
    virtual bool isRunning() const = 0;
    // Writes all of `data` to standard input, waiting for room in the pipe no
    // later than `deadline`. False when the pipe is closed or was never
    // opened, the child did not read in time, or the input was closed during
    // the wait; part of the data may have been written then.
    virtual bool write(const std::string& data, Deadline deadline) = 0;
    // Ends a write that is waiting for room, too.
    virtual void closeStandardInput() = 0;
    // SIGTERM (polite) and SIGKILL, to the process or, with a process group,
    // to the whole group. Nothing happens once the process has been reaped,
    // nor to a process left running at quit.
    virtual void terminate() = 0;
    virtual void forceTerminate() = 0;
    // Returns at once: SIGTERM now and, when the process (or a member of its
    // group) is still there `grace` later, SIGKILL. `afterExit` then runs on
    // a background thread once the process has been reaped; it must not use
    // anything that may be gone by then.
    virtual void terminateThenKill(std::chrono::milliseconds grace, std::function<void()> afterExit = {}) = 0;
    // No callback runs after this returns: one running on another thread is
    // waited for (callbacks are short); called from a callback, the later
    // ones are simply not made.
    virtual void detachCallbacks() = 0;
    // Waits until the process ended and its output was delivered. Nothing at
    // the time-out, or at once for a process left running at quit.
    virtual std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) = 0;
};

class Processes {
public:
    virtual ~Processes() = default;
    // Throws Error when the executable cannot be started.
    virtual std::shared_ptr<ChildProcess> launch(const ProcessSpec& spec, ProcessCallbacks callbacks) = 0;
};

}  // namespace velmora
