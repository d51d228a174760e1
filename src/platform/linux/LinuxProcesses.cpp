#include "platform/linux/LinuxProcesses.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Error.hpp"
#include "platform/linux/PosixIO.hpp"

extern char** environ;

namespace velmora {
namespace {

// After the child exited, output still in the pipe is read; a grandchild that
// keeps the pipe open is not waited for longer than this.
constexpr int kDrainQuietMs = 300;
constexpr int kDrainLimitMs = 2000;
constexpr std::size_t kChunkSize = 64 * 1024;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Pipe {
    int read = -1;
    int write = -1;
    void open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw Error("VelmoraProcess", errno, std::string("Could not create a pipe: ") + std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
};

// Shared between the handle and the reader thread, which may outlive the handle.
struct ProcessState {
    pid_t pid = 0;
    bool group = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool reaped = false;    // waitid done: the pid may be reused, never signal it again
    bool finished = false;  // output delivered and onExit called
    ExitStatus status;
    int stdinFd = -1;
    ProcessCallbacks callbacks;
    bool inCallback = false;
    std::thread::id readerThread;

    void signal(int sig) {
        std::lock_guard lock(mutex);
        if (reaped) return;
        if (group) {
            ::kill(-pid, sig);
        } else {
            ::kill(pid, sig);
        }
    }

    template <typename Invoke>
    void deliver(Invoke invoke) {
        std::unique_lock lock(mutex);
        inCallback = true;
        ProcessCallbacks callbacks = this->callbacks;
        lock.unlock();
        invoke(callbacks);
        lock.lock();
        inCallback = false;
        changed.notify_all();
    }
};

void readerLoop(std::shared_ptr<ProcessState> state, int outFd, int errFd) {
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
        while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ExitStatus status;
        if (info.si_code == CLD_EXITED) {
            status.code = info.si_status;
        } else {
            status.signaled = true;
            status.signal = info.si_status;
        }
        std::lock_guard lock(state->mutex);
        state->status = status;
        state->reaped = true;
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

    // Detaches the callbacks; when one is running on another thread, waits for
    // it, so no callback runs after its owner dropped the handle.
    ~LinuxChildProcess() override {
        std::unique_lock lock(state_->mutex);
        state_->callbacks = {};
        if (std::this_thread::get_id() != state_->readerThread) {
            state_->changed.wait(lock, [&] { return !state_->inCallback; });
        }
        if (state_->stdinFd >= 0) ::close(state_->stdinFd);
        state_->stdinFd = -1;
    }

    pid_t pid() const override { return state_->pid; }

    bool isRunning() const override {
        std::lock_guard lock(state_->mutex);
        return !state_->reaped;
    }

    // The write runs on a duplicate of the pipe, outside the state lock: a
    // child that stops reading blocks only this writer, never the reader
    // thread or terminate(), and its end makes the write fail.
    bool write(const std::string& data) override {
        int fd = -1;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stdinFd < 0) return false;
            fd = ::fcntl(state_->stdinFd, F_DUPFD_CLOEXEC, 0);
        }
        if (fd < 0) return false;
        bool written = writeAll(fd, data);
        ::close(fd);
        return written;
    }

    void closeStandardInput() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stdinFd >= 0) ::close(state_->stdinFd);
        state_->stdinFd = -1;
    }

    void terminate() override { state_->signal(SIGTERM); }
    void forceTerminate() override { state_->signal(SIGKILL); }

    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return state_->finished; })) return std::nullopt;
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
    Pipe in, out, err;
    if (spec.pipeStandardInput) in.open();
    out.open();
    if (!spec.mergeStandardError) err.open();
    int devNull = -1;
    if (!spec.pipeStandardInput) {
        devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) throw Error("VelmoraProcess", errno, std::string("Could not open /dev/null: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, spec.pipeStandardInput ? in.read : devNull, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, spec.mergeStandardError ? out.write : err.write, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!spec.workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.newProcessGroup) {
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
    if (devNull >= 0) ::close(devNull);
    if (rc != 0) {
        throw Error("VelmoraProcess", rc, "The file “" + spec.executable + "” could not be started: " + std::strerror(rc) + ".");
    }

    auto state = std::make_shared<ProcessState>();
    state->pid = pid;
    state->group = spec.newProcessGroup;
    state->callbacks = std::move(callbacks);
    if (spec.pipeStandardInput) {
        state->stdinFd = in.write;
        in.write = -1;
        // A child that stops reading must not kill us with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
    }
    int outFd = out.read;
    int errFd = err.read;
    out.read = -1;
    err.read = -1;
    std::thread(readerLoop, state, outFd, errFd).detach();
    return std::make_shared<LinuxChildProcess>(state);
}

}  // namespace velmora
