#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Process.hpp"
#include "platform/linux/AtspiProtocol.hpp"

namespace velmora {

// One running accessibility helper and the requests waiting on it. Calls may
// come from several threads at once; each waits for its own answer until its
// deadline. A helper that misses a deadline, or whose input cannot be
// written, counts as hung: its process group is killed and every call on it,
// now and later, reads as unreadable (a new helper replaces it).
class AtspiHelperConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the helper in a process group of its own; throws Error when it
    // cannot be started.
    static std::shared_ptr<AtspiHelperConnection> start(Processes& processes, const std::string& helperPath);
    ~AtspiHelperConnection();
    AtspiHelperConnection(const AtspiHelperConnection&) = delete;
    AtspiHelperConnection& operator=(const AtspiHelperConnection&) = delete;

    // The result of the request (its id is assigned here); nullopt when the
    // helper did not answer by `deadline`, had ended, or was stopped. Never
    // on the main thread.
    std::optional<nlohmann::json> call(AtspiRequest request, Clock::time_point deadline);
    // Gives an element back. Never waits: the release travels with the next call.
    void release(std::uint64_t element);
    // Whether the helper still answers (it has not ended, hung or been stopped).
    bool isAlive() const;
    // Kills the helper's process group and wakes every waiting call. Never waits.
    void stop();

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        AtspiLineBuffer buffer{kAtspiMaximumReplyLine};
        std::unordered_map<std::uint64_t, std::optional<nlohmann::json>> waiting;
        std::vector<std::uint64_t> released;
        std::uint64_t nextId = 1;
        bool ended = false;
        // Whose turn it is to write a line, so lines never interleave.
        bool writing = false;
    };

    AtspiHelperConnection() = default;
    static void receive(State& state, const std::string& chunk);
    // Marks the helper ended and kills it.
    void end();

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<ChildProcess> process_;
};

}  // namespace velmora
