#include "platform/linux/LinuxProcesses.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Error.hpp"

extern char** environ;

namespace velmora {

// Shared between the handle, the reader thread (which may outlive the
// handle) and the launcher's list of children.
struct ProcessState {
    pid_t pid = 0;
    bool group = false;
    bool survivor = false;  // left running at quit
    std::mutex mutex;
    std::condition_variable changed;
    bool reaped = false;     // waitid done: the pid may be reused, never signal it again
    bool finished = false;   // output delivered and onExit called
    bool abandoned = false;  // a survivor at quit: no longer waited for nor signalled
    ExitStatus status;
    int stdinFd = -1;
    ProcessCallbacks callbacks;
    bool inCallback = false;
    std::thread::id readerThread;

    void signal(int sig) {
        std::lock_guard lock(mutex);
        if (reaped || abandoned) return;
        ::kill(group ? -pid : pid, sig);
    }

    bool isReaped() {
        std::lock_guard lock(mutex);
        return reaped;
    }

    // The process and, with a group, every member of it are gone. A group's
    // id is not reused while one of its members lives.
    bool gone() { return isReaped() && (!group || ::kill(-pid, 0) != 0); }

    // SIGKILL to whatever is left: the process, or the members of its group
    // that outlived it.
    void killLeftovers() {
        {
            std::lock_guard lock(mutex);
            if (abandoned) return;
            if (!reaped) {
                ::kill(group ? -pid : pid, SIGKILL);
                return;
            }
        }
        if (group && ::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
    }

    template <typename Invoke>
    void deliver(Invoke invoke) {
        std::unique_lock lock(mutex);
        inCallback = true;
        ProcessCallbacks current = callbacks;
        lock.unlock();
        invoke(current);
        current = {};
        lock.lock();
        inCallback = false;
        changed.notify_all();
    }

    void detachCallbacks() {
        std::unique_lock lock(mutex);
        callbacks = {};
        if (std::this_thread::get_id() != readerThread) {
            changed.wait(lock, [&] { return !inCallback; });
        }
    }
};

namespace {

// After the child exited, output still in the pipe is read; a grandchild that
// keeps the pipe open is not waited for longer than this.
constexpr int kDrainQuietMs = 300;
constexpr int kDrainLimitMs = 2000;
constexpr std::size_t kChunkSize = 64 * 1024;
// A write waiting for room looks this often whether its input was closed.
constexpr auto kWriteSlice = std::chrono::milliseconds(50);
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// What `terminateThenKill` runs once its child is gone (an owner removing the
// folder the child worked in, say) runs on a detached thread. Quitting waits
// for those still due, briefly, so the process does not exit under them.
struct AfterExitWork {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

AfterExitWork& afterExitWork() {
    static auto* work = new AfterExitWork;  // detached threads may use it until the process ends
    return *work;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

struct Pipe {
    Descriptor read, write;
    void open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw Error("VelmoraProcess", errno, std::string("Could not create a pipe: ") + std::strerror(errno));
        read.fd = fds[0];
        write.fd = fds[1];
    }
};

int openOrThrow(const char* what, int fd) {
    if (fd < 0) throw Error("VelmoraProcess", errno, std::string("Could not open ") + what + ": " + std::strerror(errno));
    return fd;
}

// Delivers what a survivor wrote to its anonymous file, from the start.
void deliverFile(ProcessState& state, int fd, OutputStream stream) {
    std::string buffer(kChunkSize, '\0');
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        offset += n;
        std::string chunk(buffer.data(), static_cast<std::size_t>(n));
        state.deliver([&](ProcessCallbacks& cb) {
            if (cb.onOutput) cb.onOutput(chunk, stream);
        });
    }
}

void readerLoop(std::shared_ptr<ProcessState> state, int outFd, int errFd, int outFile, int errFile) {
    {
        std::lock_guard lock(state->mutex);
        state->readerThread = std::this_thread::get_id();
    }
    int pidfd = pidfdOpen(state->pid);
    std::string buffer(kChunkSize, '\0');
    bool exited = false;
    auto exitTime = std::chrono::steady_clock::now();
    auto lastRead = exitTime;

    auto reap = [&] {
        siginfo_t info{};
        int rc = 0;
        while ((rc = waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED)) != 0 && errno == EINTR) {
        }
        ExitStatus status;
        if (rc != 0) {
            status.waitError = errno;
        } else if (info.si_code == CLD_EXITED) {
            status.code = info.si_status;
        } else {
            status.signaled = true;
            status.signal = info.si_status;
        }
        std::lock_guard lock(state->mutex);
        state->status = status;
        state->reaped = true;
        state->changed.notify_all();
        exited = true;
        exitTime = std::chrono::steady_clock::now();
    };

    for (;;) {
        pollfd fds[3];
        int count = 0;
        int outIndex = -1, errIndex = -1, pidIndex = -1;
        if (outFd >= 0) { outIndex = count; fds[count++] = {outFd, POLLIN, 0}; }
        if (errFd >= 0) { errIndex = count; fds[count++] = {errFd, POLLIN, 0}; }
        if (!exited && pidfd >= 0) { pidIndex = count; fds[count++] = {pidfd, POLLIN, 0}; }
        if (count == 0) break;
        if (exited && outFd < 0 && errFd < 0) break;

        int timeout = -1;
        if (exited) {
            auto now = std::chrono::steady_clock::now();
            auto sinceExit = std::chrono::duration_cast<std::chrono::milliseconds>(now - exitTime).count();
            auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - std::max(lastRead, exitTime)).count();
            if (quiet >= kDrainQuietMs || sinceExit >= kDrainLimitMs) break;
            timeout = static_cast<int>(kDrainQuietMs - quiet);
        } else if (pidfd < 0) {
            // Without a pidfd, look for the exit between reads.
            timeout = 50;
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!exited && pidfd < 0) {
            siginfo_t info{};
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) reap();
        }
        if (pidIndex >= 0 && (fds[pidIndex].revents & (POLLIN | POLLHUP | POLLERR))) reap();
        auto drain = [&](int index, int& fd, OutputStream stream) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                lastRead = std::chrono::steady_clock::now();
                std::string chunk(buffer.data(), static_cast<std::size_t>(n));
                state->deliver([&](ProcessCallbacks& cb) {
                    if (cb.onOutput) cb.onOutput(chunk, stream);
                });
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fd);
                fd = -1;
            }
        };
        drain(outIndex, outFd, OutputStream::standardOutput);
        drain(errIndex, errFd, OutputStream::standardError);
        if (!exited && outFd < 0 && errFd < 0 && pidfd >= 0) {
            // Output closed: only the exit is left to wait for.
            pollfd wait{pidfd, POLLIN, 0};
            while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
            }
            reap();
        }
    }
    if (!exited) reap();
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    if (pidfd >= 0) ::close(pidfd);
    if (outFile >= 0) {
        deliverFile(*state, outFile, OutputStream::standardOutput);
        ::close(outFile);
    }
    if (errFile >= 0) {
        deliverFile(*state, errFile, OutputStream::standardError);
        ::close(errFile);
    }

    ExitStatus status;
    {
        std::lock_guard lock(state->mutex);
        status = state->status;
        if (state->stdinFd >= 0) ::close(state->stdinFd);
        state->stdinFd = -1;
    }
    state->deliver([&](ProcessCallbacks& cb) {
        if (cb.onExit) cb.onExit(status);
    });
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->callbacks = {};
    state->changed.notify_all();
}

class LinuxChildProcess final : public ChildProcess {
public:
    explicit LinuxChildProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}

    // No callback runs after its owner dropped the handle.
    ~LinuxChildProcess() override {
        state_->detachCallbacks();
        closeStandardInput();
    }

    pid_t pid() const override { return state_->pid; }

    bool isRunning() const override { return !state_->isReaped(); }

    // The write runs on a duplicate of the non-blocking pipe, outside the
    // state lock: a child that stops reading holds up only this writer, and
    // only until its deadline or the input's closing.
    bool write(const std::string& data, Deadline deadline) override {
        Descriptor fd;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stdinFd < 0) return false;
            fd.fd = ::fcntl(state_->stdinFd, F_DUPFD_CLOEXEC, 0);
        }
        if (fd.fd < 0) return false;
        std::size_t offset = 0;
        while (offset < data.size()) {
            ssize_t n = ::write(fd.fd, data.data() + offset, data.size() - offset);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->stdinFd < 0) return false;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto wait = std::min<std::chrono::steady_clock::duration>(kWriteSlice, deadline - now);
            pollfd room{fd.fd, POLLOUT, 0};
            ::poll(&room, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        }
        return true;
    }

    void closeStandardInput() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stdinFd >= 0) ::close(state_->stdinFd);
        state_->stdinFd = -1;
    }

    void terminate() override { state_->signal(SIGTERM); }
    void forceTerminate() override { state_->signal(SIGKILL); }

    void terminateThenKill(std::chrono::milliseconds grace, std::function<void()> afterExit) override {
        state_->signal(SIGTERM);
        {
            std::lock_guard lock(afterExitWork().mutex);
            ++afterExitWork().running;
        }
        std::thread([state = state_, grace, afterExit = std::move(afterExit)] {
            auto deadline = std::chrono::steady_clock::now() + grace;
            while (!state->gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollSlice);
            if (!state->gone()) state->killLeftovers();
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->reaped || state->abandoned; });
            }
            if (afterExit) afterExit();
            AfterExitWork& work = afterExitWork();
            std::lock_guard lock(work.mutex);
            --work.running;
            work.done.notify_all();
        }).detach();
    }

    void detachCallbacks() override { state_->detachCallbacks(); }

    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, timeout, [&] { return state_->finished || state_->abandoned; });
        if (!state_->finished) return std::nullopt;
        return state_->status;
    }

private:
    std::shared_ptr<ProcessState> state_;
};

std::vector<std::string> environmentStrings(const EnvironmentMap& environment) {
    std::vector<std::string> strings;
    strings.reserve(environment.size());
    for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
    return strings;
}

}  // namespace

std::shared_ptr<ChildProcess> LinuxProcesses::launch(const ProcessSpec& spec, ProcessCallbacks callbacks) {
    {
        std::lock_guard lock(mutex_);
        if (quitting_) throw Error("VelmoraProcess", 1, "The application is quitting.");
    }
    Pipe in, out, err;
    Descriptor outFile, errFile, devNullIn, devNullOut;
    if (spec.pipeStandardInput) {
        in.open();
        // Writes wait for room with a deadline instead of blocking.
        ::fcntl(in.write.fd, F_SETFL, ::fcntl(in.write.fd, F_GETFL) | O_NONBLOCK);
    } else {
        devNullIn.fd = openOrThrow("/dev/null", ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    int childOut = -1, childErr = -1;
    if (spec.discardOutput) {
        devNullOut.fd = openOrThrow("/dev/null", ::open("/dev/null", O_WRONLY | O_CLOEXEC));
        childOut = childErr = devNullOut.fd;
    } else if (spec.survivesQuit) {
        outFile.fd = openOrThrow("an output file", ::memfd_create("velmora-output", MFD_CLOEXEC));
        childOut = outFile.fd;
        if (spec.mergeStandardError) {
            childErr = outFile.fd;
        } else {
            errFile.fd = openOrThrow("an output file", ::memfd_create("velmora-errors", MFD_CLOEXEC));
            childErr = errFile.fd;
        }
    } else {
        if (!spec.standardOutputFile.empty()) {
            outFile.fd = openOrThrow(spec.standardOutputFile.c_str(),
                                     ::open(spec.standardOutputFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
            childOut = outFile.fd;
        } else {
            out.open();
            childOut = out.write.fd;
        }
        if (spec.mergeStandardError) {
            childErr = childOut;
        } else if (!spec.standardErrorFile.empty()) {
            errFile.fd = openOrThrow(spec.standardErrorFile.c_str(),
                                     ::open(spec.standardErrorFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
            childErr = errFile.fd;
        } else {
            err.open();
            childErr = err.write.fd;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, spec.pipeStandardInput ? in.read.fd : devNullIn.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childErr, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!spec.workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (spec.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<std::string> argumentStrings;
    argumentStrings.push_back(spec.executable);
    argumentStrings.insert(argumentStrings.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argumentStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** envPointer = environ;
    if (spec.environment) {
        envStrings = environmentStrings(*spec.environment);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        envPointer = envp.data();
    }

    pid_t pid = 0;
    int rc = spec.executable.find('/') == std::string::npos
                 ? posix_spawnp(&pid, spec.executable.c_str(), &actions, &attributes, argv.data(), envPointer)
                 : posix_spawn(&pid, spec.executable.c_str(), &actions, &attributes, argv.data(), envPointer);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        throw Error("VelmoraProcess", rc, "The file “" + spec.executable + "” could not be started: " + std::strerror(rc) + ".");
    }

    auto state = std::make_shared<ProcessState>();
    state->pid = pid;
    state->group = spec.newProcessGroup || spec.newSession;
    state->survivor = spec.survivesQuit;
    state->callbacks = std::move(callbacks);
    if (spec.pipeStandardInput) {
        state->stdinFd = in.write.release();
        // A child that stops reading must not kill us with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
    }
    bool endNow = false;
    {
        std::lock_guard lock(mutex_);
        if (quitting_) {
            // Quitting began while the child was being spawned (it may
            // already be running): it is treated as `quit` treated the others.
            state->abandoned = state->survivor;
            endNow = !state->survivor;
        } else {
            std::erase_if(children_, [](const std::weak_ptr<ProcessState>& child) { return child.expired(); });
            children_.push_back(state);
        }
    }
    if (endNow) state->signal(SIGTERM);
    // Files the caller named are its own: only our descriptors of them close.
    bool callerFiles = !spec.survivesQuit;
    int survivorOut = callerFiles ? -1 : outFile.release();
    int survivorErr = callerFiles ? -1 : errFile.release();
    std::thread(readerLoop, state, out.read.release(), err.read.release(), survivorOut, survivorErr).detach();
    return std::make_shared<LinuxChildProcess>(state);
}

void LinuxProcesses::quit(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<ProcessState>> ending;
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        for (const auto& weak : children_) {
            auto state = weak.lock();
            if (!state) continue;
            if (state->survivor) {
                std::lock_guard stateLock(state->mutex);
                state->abandoned = true;
                state->changed.notify_all();
            } else {
                ending.push_back(state);
            }
        }
        children_.clear();
    }
    for (const auto& state : ending) state->signal(SIGTERM);
    auto allGone = [&] {
        return std::all_of(ending.begin(), ending.end(), [](const auto& state) { return state->gone(); });
    };
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!allGone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollSlice);
    for (const auto& state : ending) {
        if (!state->gone()) state->killLeftovers();
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!allGone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollSlice);
    // The children are gone: what their stops asked to run afterwards runs now.
    AfterExitWork& work = afterExitWork();
    std::unique_lock lock(work.mutex);
    work.done.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1), [&] { return work.running == 0; });
}

}  // namespace velmora
