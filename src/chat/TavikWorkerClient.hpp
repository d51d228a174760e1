#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/JsonLineProcess.hpp"

namespace velmora {

// One output line of the worker sorted out: an integer "id" with a string
// "delta" is a piece of streamed text, with anything else the reply; a line
// that is not an object or has no integer "id" is dropped.
struct TavikLine {
    enum class Kind { dropped, delta, reply };
    Kind kind = Kind::dropped;
    std::int64_t id = 0;
    std::string delta;     // delta
    nlohmann::json reply;  // reply: the whole object
};
TavikLine classifyTavikLine(nlohmann::json message);

// The Tavik worker, shared by every run: requests {"id", "action", "prompt"}
// with an integer id counted from 1; each output line carries the id of its
// request, a string "delta" being a piece of streamed text and any other line
// the reply. Requests may overlap; ids tell them apart.
class TavikWorkerClient {
public:
    using Clock = JsonLineProcess::Clock;
    // Streamed pieces in arrival order; never called with the condition lock held.
    using Progress = std::function<void(const std::vector<std::string>& pieces)>;

    // Most unparsed output bytes; past it the worker is stopped at once.
    static constexpr std::size_t kBufferLimit = 256'000;
    // Most streamed bytes one request takes, four times what a run keeps:
    // past it the worker is flooding (whole lines, as fast as it can), and is
    // stopped as for an overflow.
    static constexpr std::size_t kMaxDeltaBytesPerRequest = 4'000'000;

    TavikWorkerClient(Processes& processes, FileSystem& files);

    // Starts `executable` with "--velmora-worker"; throws the launch's Error.
    void launch(const std::string& executable, EnvironmentMap environment);

    // Sends a request and returns its "result" object. Throws Error of domain
    // "VelmoraTavikLocal" with the worker's "error" text, or with the
    // protocol's message when the request cannot be written, gets no reply
    // (the worker is stopped then, unless other requests still wait on it)
    // or its result is not an object.
    nlohmann::json request(const std::string& action, const std::optional<std::string>& prompt,
                           std::chrono::duration<double> timeout, const Progress& progress = {});

    // Not stopped, not overflowed, and the process still runs.
    bool usable();
    void stop() { process_.stop(); }
    bool waitForExit(std::chrono::milliseconds timeout) { return process_.waitForExit(timeout); }

private:
    void onLine(nlohmann::json& message);

    // Guarded by the process's condition lock.
    std::int64_t sequence_ = 0;
    std::set<std::int64_t> pending_;
    std::map<std::int64_t, nlohmann::json> replies_;
    std::map<std::int64_t, std::vector<std::string>> deltas_;
    std::map<std::int64_t, std::size_t> deltaBytes_;
    bool overflowed_ = false;
    // Last: it is stopped, and its readers detached, before the state above goes away.
    JsonLineProcess process_;
};

}  // namespace velmora
