#include "support/StallProbe.hpp"

namespace velmora::testing {

using SteadyClock = std::chrono::steady_clock;

struct StallProbe::State {
    mutable std::mutex mutex;
    std::chrono::milliseconds interval;
    SteadyClock::time_point lastTick = SteadyClock::now();
    SteadyClock::duration longest{};
    long ticks = 0;
    bool stopped = false;
};

StallProbe::StallProbe(Queue& queue, std::chrono::milliseconds interval) : state_(std::make_shared<State>()) {
    state_->interval = interval;
    schedule(queue, state_);
}

StallProbe::~StallProbe() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
}

// The gap is measured from one tick to the next: a timer due after the
// interval that runs much later shows how long the queue was held.
void StallProbe::schedule(Queue& queue, const std::shared_ptr<State>& state) {
    double seconds = std::chrono::duration<double>(state->interval).count();
    std::weak_ptr<State> weak = state;
    queue.asyncAfter(seconds, [&queue, weak] {
        auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) return;
            auto now = SteadyClock::now();
            auto gap = now - state->lastTick - state->interval;
            if (gap > state->longest) state->longest = gap;
            state->lastTick = now;
            ++state->ticks;
        }
        schedule(queue, state);
    });
}

std::chrono::milliseconds StallProbe::longestGap() const {
    std::lock_guard lock(state_->mutex);
    auto current = SteadyClock::now() - state_->lastTick - state_->interval;
    auto longest = std::max(state_->longest, current);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

long StallProbe::ticks() const {
    std::lock_guard lock(state_->mutex);
    return state_->ticks;
}

}  // namespace velmora::testing
