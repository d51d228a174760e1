#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/Dispatch.hpp"

namespace velmora::testing {

// Checks that a queue (the main queue) never waits: a timer on it ticks every
// `interval` and records the longest gap between two ticks. A gap much longer
// than the interval means a task held the queue's thread that long.
//
//     StallProbe probe(platform.dispatch.main());
//     ... the work under test ...
//     EXPECT_LT(probe.longestGap(), StallProbe::kGenerousLimit);
//
// Stops ticking when destroyed; a tick already queued then does nothing.
class StallProbe {
public:
    // What a sanitizer build on a loaded 2-core machine still stays under
    // when nothing on the queue waits.
    static constexpr std::chrono::milliseconds kGenerousLimit{2000};

    explicit StallProbe(Queue& queue, std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    // The longest gap seen so far, the gap since the last tick included (so a
    // queue that is stalled right now counts).
    std::chrono::milliseconds longestGap() const;
    // Ticks seen so far.
    long ticks() const;

private:
    struct State;
    static void schedule(Queue& queue, const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
