#pragma once

#include <chrono>

namespace velmora {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for time stamps and expiry dates.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for deadlines.
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace velmora
