#pragma once

// Fakes of the platform facilities, for tests that need to steer what the
// operating system would answer.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.hpp"

namespace velmora::testing {

class FakeEnvironment final : public Environment {
public:
    explicit FakeEnvironment(EnvironmentMap variables = {}) : variables_(std::move(variables)) {}
    std::optional<std::string> get(const std::string& name) const override;
    EnvironmentMap all() const override;
    std::string homeDirectory() const override;
    std::string userName() const override { return userName_; }
    std::string executablePath() const override { return executablePath_; }

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    void setUserName(std::string name) { userName_ = std::move(name); }
    void setExecutablePath(std::string path) { executablePath_ = std::move(path); }

private:
    mutable std::mutex mutex_;
    EnvironmentMap variables_;
    std::string userName_ = "member";
    std::string executablePath_ = "/usr/bin/velmora-zovovud";
};

class FakeClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    // Simulated sleeping: advances both clocks at once and returns.
    void sleepFor(std::chrono::duration<double> duration) const override;
    void advance(std::chrono::duration<double> by);
    void setNow(std::chrono::system_clock::time_point time);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1'800'000'000);
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
};

// Simulated time for hand-run queues: delayed work falls due at the time it
// was scheduled plus its delay, and firing it moves time to that moment. With
// a fake clock attached, that clock is the time and firing advances it.
class ManualTime {
public:
    void attach(FakeClock& clock);
    // Seconds on the clock (or since the start, without one).
    double now() const;
    // Moves time forward to the moment; never back.
    void advanceTo(double seconds);

private:
    mutable std::mutex mutex_;
    FakeClock* clock_ = nullptr;
    double elapsed_ = 0;
};

// A queue that runs nothing by itself: tests run what was queued, and fire
// delayed work by hand, with the delays it was given on record.
class ManualQueue final : public Queue {
public:
    explicit ManualQueue(std::string label, std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>())
        : label_(std::move(label)), time_(std::move(time)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override;
    void sync(Task task) override;
    std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) override;
    bool isCurrent() const override { return running_; }

    // Runs queued tasks (and the ones they queue) until none is left; returns how many ran.
    int runAll();
    // Delays of the delayed work not yet fired nor cancelled, in order of scheduling.
    std::vector<double> pendingDelays() const;
    // Fires the pending delayed work due first (of work due together, the
    // first scheduled), after moving time to when it is due, then runs the
    // queue; false when there is none.
    bool fireNextDelayed();

private:
    struct Delayed {
        double seconds;
        double due;
        std::shared_ptr<WorkItem> item;
        Task task;
    };
    std::string label_;
    std::shared_ptr<ManualTime> time_;
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    std::vector<Delayed> delayed_;
    bool running_ = false;
};

// Hand-run queues sharing one simulated time.
class ManualDispatch final : public Dispatch {
public:
    Queue& main() override { return main_; }
    Queue& global() override { return global_; }
    std::shared_ptr<Queue> makeSerialQueue(const std::string& label) override;
    ManualQueue& mainQueue() { return main_; }
    ManualQueue& globalQueue() { return global_; }
    std::shared_ptr<ManualQueue> serialQueue(const std::string& label) const;
    // Runs every queue until all are empty.
    void runUntilIdle();
    // Firing delayed work on any of these queues moves this clock to the moment it is due.
    void attachClock(FakeClock& clock) { time_->attach(clock); }

private:
    std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
    ManualQueue main_{"com.apple.main-thread", time_};
    ManualQueue global_{"com.apple.root.user-initiated-qos", time_};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ManualQueue>> serial_;
};

// Network and sleep events the test publishes, on its own thread.
class FakeNetworkEvents final : public NetworkEvents {
public:
    using NetworkEvents::publish;
};

// Desktop applications as a table the test controls.
class FakeApplications final : public Applications {
public:
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) override;
    bool isRunning(const RunningApplication& application) override;
    bool terminate(const RunningApplication& application) override;
    bool forceTerminate(const RunningApplication& application) override;
    std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override;
    bool openApplication(const std::string& location) override;
    bool openURL(const std::string& url) override;
    bool isActive(const RunningApplication& application) override;
    void activate(const RunningApplication& application) override;  // records "activate 12", makes it active
    bool openURLWithApplication(const std::string& url, const std::string& location) override;
    // What setCommand gave the instance, if anything.
    std::optional<ApplicationCommand> launchCommand(const RunningApplication& application) override;
    bool launchAgain(const ApplicationCommand& command) override;  // records "again EXE ARGS…"

    void setCommand(pid_t pid, const ApplicationCommand& command);
    void addRunning(const std::string& bundleIdentifier, pid_t pid, bool quitsWhenAsked = true);
    void setLocation(const std::string& bundleIdentifier, const std::string& location);
    // Opening `location` from then on starts an instance with this process id.
    void setLaunchedPid(const std::string& location, pid_t pid);
    // "terminate 12", "force 12", "open /path", "url https://…", "url codex://… with /path", "activate 12"
    std::vector<std::string> events() const;
    void setActive(pid_t pid, bool active);

private:
    struct Instance {
        RunningApplication application;
        bool quitsWhenAsked;
        bool running = true;
    };
    mutable std::mutex mutex_;
    std::vector<Instance> instances_;
    std::map<std::string, std::string> locations_;
    std::map<std::string, pid_t> launchedPids_;
    std::vector<std::string> events_;
    std::set<pid_t> active_;
    std::map<pid_t, ApplicationCommand> commands_;
};

// Answers command lines from a script and records them.
class FakeCommandRunner final : public CommandRunner {
public:
    using Responder = std::function<ShellResult(const std::string& command, double timeout)>;
    explicit FakeCommandRunner(Responder responder = {}) : responder_(std::move(responder)) {}
    ShellResult runShell(const std::string& command, double timeoutSeconds) override;
    std::vector<std::pair<std::string, double>> calls() const;

private:
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<std::pair<std::string, double>> calls_;
};

// Answers requests from a script and records them.
class FakeHttpClient final : public HttpClient {
public:
    using Responder = std::function<HttpResponse(const HttpRequest&)>;
    explicit FakeHttpClient(Responder responder = {}) : responder_(std::move(responder)) {}
    HttpResponse send(const HttpRequest& request) override;
    std::vector<HttpRequest> requests() const;

private:
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<HttpRequest> requests_;
};

// The real file system, with writes that fail on demand.
class FailingFileSystem final : public FileSystem {
public:
    explicit FailingFileSystem(FileSystem& real) : real_(real) {}
    void failWritesTo(const std::string& path) { failing_ = path; }
    bool exists(const std::string& path) const override { return real_.exists(path); }
    bool isDirectory(const std::string& path) const override { return real_.isDirectory(path); }
    bool isExecutable(const std::string& path) const override { return real_.isExecutable(path); }
    std::optional<std::string> readFile(const std::string& path) const override { return real_.readFile(path); }
    void createDirectories(const std::string& path, mode_t mode) override { real_.createDirectories(path, mode); }
    void writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode, mode_t folderMode,
                             WriteDurability durability = WriteDurability::survivesPowerCut) override;
    void setPermissions(const std::string& path, mode_t mode) override { real_.setPermissions(path, mode); }
    bool removeFile(const std::string& path) override { return real_.removeFile(path); }
    void moveFile(const std::string& from, const std::string& to) override { real_.moveFile(from, to); }
    ExclusiveCreation createFileExclusively(const std::string& path, const std::string& data, mode_t mode) override {
        return real_.createFileExclusively(path, data, mode);
    }
    std::optional<double> modificationTime(const std::string& path) const override {
        return real_.modificationTime(path);
    }
    std::optional<std::string> resolvedPath(const std::string& path) const override {
        return real_.resolvedPath(path);
    }
    void createPrivateDirectory(const std::string& path, mode_t mode) override {
        real_.createPrivateDirectory(path, mode);
    }
    bool removeRecursively(const std::string& path) override { return real_.removeRecursively(path); }

private:
    FileSystem& real_;
    std::string failing_;
};

// The real file system, recording every call that changes something, in
// order: "mkdir P", "write P", "chmod P", "remove P", "move A -> B",
// "create P", "remove-all P".
class RecordingFileSystem final : public FileSystem {
public:
    explicit RecordingFileSystem(FileSystem& real) : real_(real) {}
    std::vector<std::string> calls() const;
    // The recorded calls that name the path (as target or source).
    std::vector<std::string> callsFor(const std::string& path) const;

    bool exists(const std::string& path) const override { return real_.exists(path); }
    bool isDirectory(const std::string& path) const override { return real_.isDirectory(path); }
    bool isExecutable(const std::string& path) const override { return real_.isExecutable(path); }
    std::optional<std::string> readFile(const std::string& path) const override { return real_.readFile(path); }
    void createDirectories(const std::string& path, mode_t mode) override;
    void writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode, mode_t folderMode,
                             WriteDurability durability = WriteDurability::survivesPowerCut) override;
    void setPermissions(const std::string& path, mode_t mode) override;
    bool removeFile(const std::string& path) override;
    void moveFile(const std::string& from, const std::string& to) override;
    ExclusiveCreation createFileExclusively(const std::string& path, const std::string& data, mode_t mode) override;
    std::optional<double> modificationTime(const std::string& path) const override {
        return real_.modificationTime(path);
    }
    std::optional<std::string> resolvedPath(const std::string& path) const override {
        return real_.resolvedPath(path);
    }
    void createPrivateDirectory(const std::string& path, mode_t mode) override;
    bool removeRecursively(const std::string& path) override;

private:
    void record(std::string call);
    FileSystem& real_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace velmora::testing
