#pragma once

#include <chrono>
#include <thread>

namespace velmora {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for time stamps and expiry dates.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for deadlines.
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
    // Blocks the calling thread for about this long (polling waits go through
    // here so tests can run them in simulated time).
    virtual void sleepFor(std::chrono::duration<double> duration) const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::duration<double> duration) const override {
        if (duration.count() > 0) {
            std::this_thread::sleep_for(duration);
        }
    }
};

}  // namespace velmora
