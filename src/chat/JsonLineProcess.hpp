#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/LineFramer.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Process.hpp"

namespace velmora {

// Removes the private folders of children whose owners never stopped them
// (a chat whose run was cut short by the quit). Call once every child has
// ended, at quit.
void removePrivateFoldersLeftAtQuit();

// A child process that speaks one compact JSON object per line, ended by a line
// feed, on its standard input and output. It knows nothing of the protocol on
// top: a protocol layer hands it handlers and keeps its own state under the
// one condition lock this class shares.
//
// Output is parsed on the process's reader thread, under the condition lock,
// with the depth limit of untrusted JSON; lines that are not JSON objects are
// dropped. Writes take a separate write lock and never run under the condition
// lock. Every write has a deadline: a child that stops reading is stopped when
// one passes, since a line cut short leaves its input unusable.
class JsonLineProcess {
public:
    using Clock = std::chrono::steady_clock;

    struct Handlers {
        // Each output line that is a JSON object. Messages put in `answers` are
        // written, in order, once the lock is released, with a short deadline
        // of their own. Reader thread, lock held.
        std::function<void(nlohmann::json& message, std::vector<nlohmann::json>& answers)> line;
        // A partial line passed the buffer limit and was dropped. Reader thread, lock held.
        std::function<void()> overflow;
        // A chunk of standard error, as it came; without this hook standard
        // error is read and thrown away. Reader thread, lock held.
        std::function<void(std::string_view chunk)> standardError;
    };

    struct Options {
        ProcessSpec spec;               // standard input is always piped, standard error never merged
        std::size_t bufferLimit = 0;    // most unparsed output bytes kept; 0: no limit
        // Whether passing the buffer limit also stops the child (after the
        // overflow handler ran), rather than leaving that to the protocol.
        bool overflowStops = false;
        // Created with mode 0700 before the launch and removed, with everything
        // in it, once the process has ended after stop (or at once when the
        // launch fails). The child runs in it when the spec names no folder.
        // Empty: none.
        std::string privateDirectory;
    };

    // Whether a wait ends when the child is stopped, or only when it has ended.
    enum class StopEndsWait { yes, no };

    JsonLineProcess(Processes& processes, FileSystem& files, Handlers handlers);
    // Stops the child and waits for a handler still running on the reader
    // thread (one that stopped the child itself, say), which is short; never
    // from a handler.
    ~JsonLineProcess();
    JsonLineProcess(const JsonLineProcess&) = delete;
    JsonLineProcess& operator=(const JsonLineProcess&) = delete;

    // Creates the private folder and starts the process; throws the folder's
    // or the launch's Error, the private folder removed again.
    void launch(Options options);

    // Writes the message as one line before the deadline. False when the
    // child is stopped or gone, or did not take the line in time; the child
    // is stopped then unless it already was.
    bool write(const nlohmann::json& message, Clock::time_point deadline);

    // Once: marks the child stopped, wakes the waits that stop ends, closes
    // its input and detaches the readers, so no handler runs after it
    // returns. The process is ended in the background (SIGTERM, SIGKILL two
    // seconds later, to its group when it leads one); the private folder is
    // removed once it has been reaped. Never waits on the child; never call
    // it from a handler (the lock is held there). The reader thread calls it
    // itself, outside the lock, when an answer cannot be written or an
    // overflow stops the child.
    void stop();

    // Waits for the end of the process started by `launch` and, after a stop,
    // for its private folder to be removed. False at the time-out. Never on
    // the main thread.
    bool waitForExit(std::chrono::milliseconds timeout);

    // The condition lock: protocol layers keep their state under it.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(shared_->mutex); }
    // Wakes every wait (lock held or not): for state a caller changed itself.
    void notifyAll() { shared_->condition.notify_all(); }
    // Waits (lock held) until the predicate holds, the process ended, the
    // stop when `ends` says so, or the time.
    void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point time, const std::function<bool()>& predicate,
                   StopEndsWait ends = StopEndsWait::yes);
    // Lock held.
    bool stoppedLocked() const { return stopped_; }
    // The process ended with all its output read, or was reaped after stop. Lock held.
    bool endedLocked() const { return exited_ || shared_->reaped; }
    bool finishedLocked() const { return stopped_ || endedLocked(); }

private:
    // Outlives the object for the background reaping after stop.
    struct Shared {
        std::mutex mutex;
        std::condition_variable condition;
        bool reaped = false;  // the stopped process was reaped and its folder removed
    };

    void receive(const std::string& chunk, OutputStream stream);

    Processes& processes_;
    FileSystem& files_;
    Handlers handlers_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

    // Guarded by the condition lock.
    std::shared_ptr<ChildProcess> process_;     // cleared by stop
    std::shared_ptr<ChildProcess> launched_;    // kept for waitForExit
    std::string privateDirectory_;
    std::unique_ptr<LineFramer> framer_;
    bool overflowStops_ = false;
    bool stopped_ = false;
    bool exited_ = false;

    // Taken while a line is written, so lines never interleave; waiting for
    // it has a deadline. Built on a condition variable rather than
    // std::timed_mutex, whose timed lock ThreadSanitizer cannot follow.
    class WriteTurn {
    public:
        bool takeUntil(Clock::time_point deadline) {
            std::unique_lock lock(mutex_);
            if (!free_.wait_until(lock, deadline, [&] { return !taken_; })) return false;
            taken_ = true;
            return true;
        }
        void give() {
            {
                std::lock_guard lock(mutex_);
                taken_ = false;
            }
            free_.notify_one();
        }

    private:
        std::mutex mutex_;
        std::condition_variable free_;
        bool taken_ = false;
    };
    WriteTurn writeTurn_;
};

// Compact JSON text that never throws: invalid UTF-8 in strings is replaced.
std::string compactJSON(const nlohmann::json& value);

}  // namespace velmora
