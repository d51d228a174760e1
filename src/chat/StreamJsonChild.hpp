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

// Claude Code's stream-json over a JsonLineProcess. Every output object is
// sorted by its "type": "control_response" answers one of our control
// requests (matched by "request_id", ours are "velmora-" + a counter from 1);
// "control_request" is Claude Code asking something of us and is answered at
// once; every other type goes to the message handler.
class StreamJsonChild {
public:
    using Clock = JsonLineProcess::Clock;

    struct Handlers {
        // An output object of any other "type" (empty when it has none).
        // Reader thread, lock held.
        std::function<void(const std::string& type, const nlohmann::json& message)> message;
        // The "response" for a control request from Claude Code, given its
        // "request" object; its "request_id" is added. Reader thread, lock held.
        std::function<nlohmann::json(const nlohmann::json& request)> controlRequest;
        std::function<void()> overflow;                             // see JsonLineProcess::Handlers
        std::function<void(std::string_view chunk)> standardError;  // see JsonLineProcess::Handlers
    };

    // What became of a control request.
    struct Outcome {
        enum class Kind { reply, error, timedOut, writeFailed, stopped, exited };
        Kind kind = Kind::timedOut;
        nlohmann::json response;  // reply: the inner "response" object (empty when absent or not an object)
        std::string error;        // error: the response's "error" text, empty when it has none
        explicit operator bool() const { return kind == Kind::reply; }
    };

    StreamJsonChild(Processes& processes, FileSystem& files, Handlers handlers);
    StreamJsonChild(const StreamJsonChild&) = delete;
    StreamJsonChild& operator=(const StreamJsonChild&) = delete;

    // See JsonLineProcess::launch.
    void launch(JsonLineProcess::Options options) { process_.launch(std::move(options)); }

    // Sends {"type": "control_request", "request_id", "request": params plus
    // "subtype"} and waits for its response, the process's end, the stop or
    // the timeout. Succeeds only when the response's "subtype" is "success".
    Outcome request(const std::string& subtype, const nlohmann::json& params, std::chrono::duration<double> timeout);
    // Writes one message; false when it could not be written in time.
    bool send(const nlohmann::json& message, std::chrono::duration<double> timeout);

    void stop() { process_.stop(); }
    bool waitForExit(std::chrono::milliseconds timeout) { return process_.waitForExit(timeout); }
    JsonLineProcess& process() { return process_; }

private:
    void onLine(nlohmann::json& message, std::vector<nlohmann::json>& answers);

    Handlers handlers_;
    // Guarded by the process's condition lock.
    std::uint64_t sequence_ = 0;
    std::set<std::string> pending_;
    std::map<std::string, nlohmann::json> replies_;
    // Last: it is stopped, and its readers detached, before the state above goes away.
    JsonLineProcess process_;
};

}  // namespace velmora
