#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/LineFramer.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Process.hpp"

namespace velmora {

// A child process speaking line-framed JSON on its standard input and output:
// one compact object per line, ended by a line feed. Requests carry an integer
// "id" counted from 1, a "method" and "params"; standard error is discarded.
//
// Output is parsed on the process's reader thread under the child's one
// condition lock, which also guards whatever state the handlers keep; writes
// take a separate write lock and never run under the condition lock.
class JsonLineChild {
public:
    struct Handlers {
        // A notification ("method" with object "params"). Reader thread, lock held.
        std::function<void(const std::string& method, const nlohmann::json& params)> notification;
        // The answer to a server request ("id" with "method"): an object with
        // "result" or "error", sent back with the request's "id". Reader thread, lock held.
        std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)> serverRequest;
        // The partial line passed the buffer limit and was dropped. Reader thread, lock held.
        std::function<void()> overflow;
    };

    struct Launch {
        ProcessSpec spec;               // standard input is always piped
        std::size_t bufferLimit = 0;    // most unparsed bytes kept
        std::string privateDirectory;   // removed with everything in it on stop; empty: none
    };

    JsonLineChild(Processes& processes, FileSystem& files, Handlers handlers);
    ~JsonLineChild();
    JsonLineChild(const JsonLineChild&) = delete;
    JsonLineChild& operator=(const JsonLineChild&) = delete;

    // Starts the process; throws the launch Error (after removing the private folder).
    void launch(Launch launch);

    // Sends a request and waits for its reply until stop, the process's end or
    // the timeout. The reply's "result" when it is an object; nothing when no
    // reply came, it carried "error", or its result was not an object.
    std::optional<nlohmann::json> request(const std::string& method, const nlohmann::json& params,
                                          std::chrono::duration<double> timeout);
    // Sends a notification; false when it could not be written.
    bool notify(const std::string& method, const nlohmann::json& params);

    // Once: marks the child stopped, wakes waiters, ignores further output,
    // terminates the process (killing it when it has not ended 2 seconds later),
    // closes its input and removes the private folder. Blocks up to about 2
    // seconds; never call it from a handler.
    void stop();

    // The condition lock, for state that handlers keep, and waits on it.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // Waits (lock held) until the predicate holds, the child finished, or the time.
    void waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point time,
                   const std::function<bool()>& predicate);
    // Stopped, or the process ended with all its output read. Call with the lock held.
    bool finishedLocked() const { return stopped_ || exited_; }

private:
    void receive(const std::string& chunk);
    void handleLine(std::string_view line, std::vector<std::string>& answers);
    bool writeLine(const nlohmann::json& message);

    Processes& processes_;
    FileSystem& files_;
    Handlers handlers_;
    std::string privateDirectory_;

    std::mutex mutex_;
    std::condition_variable condition_;
    std::shared_ptr<ChildProcess> process_;
    std::unique_ptr<LineFramer> framer_;
    std::int64_t sequence_ = 0;
    std::set<std::int64_t> pending_;
    std::map<std::int64_t, nlohmann::json> replies_;
    bool stopped_ = false;
    bool exited_ = false;

    std::mutex writeLock_;
};

// Compact JSON text that never throws: invalid UTF-8 in strings is replaced.
std::string compactJSON(const nlohmann::json& value);

}  // namespace velmora
