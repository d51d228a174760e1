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
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/LineFramer.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Process.hpp"

namespace velmora {

// One line from a line-framed JSON child, sorted out. Lines that are not JSON
// objects, or nest deeper than untrusted JSON may, are dropped; "id" with a
// string "method" is a server request; an integer "id" without "method" is a
// reply; a string "method" with object "params" is a notification.
struct JsonLineMessage {
    enum class Kind { dropped, reply, serverRequest, notification };
    Kind kind = Kind::dropped;
    std::int64_t replyId = 0;  // reply
    nlohmann::json id;         // server request: its "id" as sent
    std::string method;        // server request, notification
    nlohmann::json params;     // server request ("params", or {} when absent), notification
    nlohmann::json message;    // reply: the whole object
};

JsonLineMessage classifyJsonLine(std::string_view line);

// A child process speaking line-framed JSON on its standard input and output:
// one compact object per line, ended by a line feed. Requests carry an integer
// "id" counted from 1, a "method" and "params"; standard error is discarded.
//
// Output is parsed on the process's reader thread under the child's one
// condition lock, which also guards whatever state the handlers keep; writes
// take a separate write lock and never run under the condition lock. Every
// write has a deadline (a request's own; two seconds for the reader's answers
// to server requests): a child that stops reading is stopped when one passes,
// since a line cut short leaves its input unusable.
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
    // Sends a notification; false when it could not be written in time.
    bool notify(const std::string& method, const nlohmann::json& params, std::chrono::duration<double> timeout);

    // Once: marks the child stopped, wakes waiters and closes its input; no
    // handler runs after it returns. The process is ended in the background
    // (SIGTERM, SIGKILL 2 seconds later), then the private folder is removed.
    // Never waits on the child; never call it from a handler.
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
    bool writeLine(const std::string& line, std::chrono::steady_clock::time_point deadline);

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

    // Held while a line is written, so lines never interleave.
    std::timed_mutex writeLock_;
};

// Compact JSON text that never throws: invalid UTF-8 in strings is replaced.
std::string compactJSON(const nlohmann::json& value);

}  // namespace velmora
