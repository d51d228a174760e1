#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/JsonLineProcess.hpp"

namespace velmora {

// One output object of a JSON-RPC child, sorted out: "id" with a string
// "method" is a server request; an integer "id" without "method" is a reply;
// a string "method" with object "params" is a notification; anything else is
// dropped.
struct JsonLineMessage {
    enum class Kind { dropped, reply, serverRequest, notification };
    Kind kind = Kind::dropped;
    std::int64_t replyId = 0;  // reply
    nlohmann::json id;         // server request: its "id" as sent
    std::string method;        // server request, notification
    nlohmann::json params;     // server request ("params", or {} when absent), notification
    nlohmann::json message;    // reply: the whole object
};

JsonLineMessage classifyJsonRpcMessage(nlohmann::json message);
// A line parsed with the depth limit of untrusted JSON, then sorted out;
// lines that are not JSON objects are dropped.
JsonLineMessage classifyJsonLine(std::string_view line);

// The JSON-RPC of the Codex app-server over a JsonLineProcess: requests carry
// an integer "id" counted from 1 per process, a "method" and "params", with no
// "jsonrpc" member; server requests are answered with their own "id".
class JsonRpcChild {
public:
    using Clock = JsonLineProcess::Clock;

    struct Handlers {
        // A notification. Reader thread, lock held.
        std::function<void(const std::string& method, const nlohmann::json& params)> notification;
        // The answer to a server request: an object with "result" or "error";
        // the request's "id" is added. Reader thread, lock held.
        std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)> serverRequest;
        std::function<void()> overflow;                         // see JsonLineProcess::Handlers
        std::function<void(std::string_view chunk)> standardError;  // see JsonLineProcess::Handlers
    };

    enum class NonObjectResult {
        invalid,      // the outcome is `invalidResult`
        emptyObject,  // the outcome is a reply with an empty object
    };

    // Which "error" members fail a request.
    enum class ErrorMember {
        any,     // any "error" member, whatever its value
        object,  // only an "error" object; another value is read past, to "result"
    };

    struct Options {
        NonObjectResult nonObjectResult = NonObjectResult::invalid;
        // Whether a request's wait ends at stop, or only at its reply, the
        // end of the process or its deadline.
        JsonLineProcess::StopEndsWait stopEndsWait = JsonLineProcess::StopEndsWait::yes;
        ErrorMember errorMember = ErrorMember::any;
    };

    // What became of a request.
    struct Outcome {
        enum class Kind { reply, error, invalidResult, timedOut, writeFailed, stopped, exited };
        Kind kind = Kind::timedOut;
        nlohmann::json result;  // reply: the "result" object
        // error: the "error" member's "message" as text ("message" a string
        // as it is, another value as compact JSON); empty when it has none.
        std::string error;
        explicit operator bool() const { return kind == Kind::reply; }
    };

    JsonRpcChild(Processes& processes, FileSystem& files, Handlers handlers)
        : JsonRpcChild(processes, files, std::move(handlers), Options()) {}
    JsonRpcChild(Processes& processes, FileSystem& files, Handlers handlers, Options options);
    JsonRpcChild(const JsonRpcChild&) = delete;
    JsonRpcChild& operator=(const JsonRpcChild&) = delete;

    // See JsonLineProcess::launch.
    void launch(JsonLineProcess::Options options) { process_.launch(std::move(options)); }

    // Sends a request and waits for its reply, the process's end, the stop
    // (when the options say so) or the timeout.
    Outcome request(const std::string& method, const nlohmann::json& params, std::chrono::duration<double> timeout);
    // Sends a notification; false when it could not be written in time.
    bool notify(const std::string& method, const nlohmann::json& params, std::chrono::duration<double> timeout);

    void stop() { process_.stop(); }
    bool waitForExit(std::chrono::milliseconds timeout) { return process_.waitForExit(timeout); }
    JsonLineProcess& process() { return process_; }

private:
    void onLine(nlohmann::json& message, std::vector<nlohmann::json>& answers);

    Handlers handlers_;
    Options options_;
    // Guarded by the process's condition lock.
    std::int64_t sequence_ = 0;
    std::set<std::int64_t> pending_;
    std::map<std::int64_t, nlohmann::json> replies_;
    // Last: it is stopped, and its readers detached, before the state above goes away.
    JsonLineProcess process_;
};

}  // namespace velmora
