#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

namespace velmora {

// Whether a process's command line shows a runtime this program launched,
// given what its record says. `files` resolves symbolic links in the
// recorded path.
bool isOwnedVelmoraBarRuntime(const std::string& command, const std::string& recordedExecutablePath,
                              const std::optional<std::string>& recordedCommandLine, const FileSystem& files);

// Finds, configures, launches and watches the local Pallas runtime, and keeps
// the record "bar-remote-runtime.json" of the process it launched, so that one
// left over from an earlier run can be identified and stopped before the next
// starts. Output and exit are handled on "app.velmora.bar.remote-runtime";
// `start` and `stop` run on the caller's thread.
class VelmoraLocalRuntime {
public:
    using ReadyHandler = std::function<void(const std::string& gatewayURL)>;
    using ExitHandler = std::function<void(const std::string& message)>;

    // The waits of the algorithm, in seconds.
    struct Timing {
        double reclaimCheckInterval = 0.1;
        int reclaimChecks = 30;
        double commandCheckInterval = 0.05;
        int commandChecks = 20;
        // One process-list call is killed after this long: `ps` answers in
        // milliseconds, and `start` runs on the main thread, which must not
        // hang on a stuck one.
        double commandDeadline = 1;
        // The tries for the command line stop after this long in all, however
        // long each took: about the 20 tries' second, plus one slow call.
        double commandWaitLimit = 2;
        // After SIGTERM, a runtime still there this long later gets SIGKILL.
        double killGrace = 5;
    };

    explicit VelmoraLocalRuntime(Platform& platform) : VelmoraLocalRuntime(platform, Timing{}) {}
    VelmoraLocalRuntime(Platform& platform, Timing timing);
    // Stops the runtime and waits for it, as when quitting, and for a record being written.
    ~VelmoraLocalRuntime();
    VelmoraLocalRuntime(const VelmoraLocalRuntime&) = delete;
    VelmoraLocalRuntime& operator=(const VelmoraLocalRuntime&) = delete;

    // The first executable of ~/.local/bin/pallas, /opt/homebrew/bin/pallas, /usr/local/bin/pallas.
    static std::optional<std::string> executablePath(const FileSystem& files, const std::string& homeDirectory);
    // Where the executable is looked for, in order.
    static std::vector<std::string> executableFolders(const std::string& homeDirectory);
    std::optional<std::string> executablePath() const;

    // Launches Pallas unless one runs already; true when it launched one.
    // `onReady` gets the gateway URL once, `onExit` the exit message; both on
    // the runtime's queue, and neither when nothing was launched. Throws Error
    // when nothing could be launched; then nothing is recorded either, and
    // neither hook is called. The record is written after the launch on the
    // runtime's queue (the caller never waits for the process list); when it
    // cannot be, the process is ended and `onExit` gets the error's message.
    bool start(const std::string& accessToken, ReadyHandler onReady, ExitHandler onExit);
    // Sends SIGTERM, and SIGKILL when the process is still there after the
    // grace time; returns at once.
    void stop();
    // As `stop`, but returns once the process ended and its exit handling
    // (which removes the record) ran: for quitting, once the main loop has
    // ended.
    void stopAndWait();
    bool hasProcess() const;

    // Makes ".pallas/config.yaml" name the service as the "velmora" provider,
    // keeping a backup of the user's version. A file it cannot read as UTF-8
    // text, or whose providers it cannot extend line by line, is left as it is
    // and an Error says why. Throws the file-system Error.
    void configureVelmoraProvider();
    // Ends a runtime recorded by an earlier run, if it is provably ours.
    // Throws Error code 4 when a live recorded process is not, 5 when ours
    // does not go away in time.
    void reclaimStaleRuntime();
    // The command line of a process as the process list shows it; empty on
    // failure, or when `ps` did not answer within `commandDeadline`.
    std::string processCommand(pid_t pid) const;
    std::optional<std::string> awaitRuntimeCommand(pid_t pid) const;
    void writeRuntimeRecord(pid_t pid, const std::string& executablePath, const std::optional<std::string>& commandLine);

    const std::string& runtimeRecordURL() const { return runtimeRecordURL_; }
    const std::string& configURL() const { return configURL_; }

private:
    struct Shared;
    std::optional<pid_t> recordedPid() const;
    // A process this object stopped that has not been reaped yet.
    std::shared_ptr<ChildProcess> stoppingChild(pid_t pid) const;
    void removeRecordIfFor(pid_t pid);
    void terminateLater(const std::shared_ptr<ChildProcess>& child);
    static void waitFor(const std::shared_ptr<ChildProcess>& child, double grace);

    Platform& platform_;
    Timing timing_;
    std::string home_;
    std::string runtimeRecordURL_;
    std::string configURL_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Queue> stateQueue_;
};

}  // namespace velmora
