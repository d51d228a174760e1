#include "handoff/StopSignal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/FakePlatform.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

TEST(StopSignal, StopEndsASleepAndCallsTheStoppersOnceEvenThoseRegisteredLate) {
    StopSignal signal;
    // A real clock that tells when a sleep under it began, so that the stop
    // below ends a sleep under way rather than one not yet begun.
    struct WatchedClock final : Clock {
        std::chrono::system_clock::time_point now() const override { return real.now(); }
        std::chrono::steady_clock::time_point monotonicNow() const override { return real.monotonicNow(); }
        void sleepFor(std::chrono::duration<double> duration) const override {
            ++sleeps;
            real.sleepFor(duration);
        }
        SystemClock real;
        mutable std::atomic<int> sleeps{0};
    } clock;
    int calls = 0;
    auto registration = signal.registerStopper([&] { ++calls; });
    {
        auto dropped = signal.registerStopper([&] { calls += 100; });
    }
    auto sleeping = std::async(std::launch::async, [&] { return signal.sleepFor(clock, std::chrono::hours(1)); });
    ASSERT_TRUE(testing::waitUntil([&] { return clock.sleeps > 0; }, 60));
    signal.stop();
    signal.stop();
    EXPECT_FALSE(sleeping.get());
    EXPECT_EQ(calls, 1);
    // Registered once stopped: called at once.
    auto late = signal.registerStopper([&] { ++calls; });
    EXPECT_EQ(calls, 2);
    std::promise<void> never;
    auto future = never.get_future();
    EXPECT_FALSE(signal.waitFor(future, std::chrono::hours(1)));
}

// The waits of a task are tested in simulated time, where every pause must
// add up to exactly what it would be in one piece.
TEST(StopSignal, SleepingInStepsAdvancesASimulatedClockExactly) {
    testing::FakeClock clock;
    StopSignal signal;
    for (double seconds : {0.2, 1.0, 0.75, 0.15}) {
        auto before = clock.monotonicNow();
        EXPECT_TRUE(signal.sleepFor(clock, std::chrono::duration<double>(seconds)));
        EXPECT_EQ(clock.monotonicNow() - before, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(seconds)))
            << seconds;
    }
}

TEST(StoppableHook, IsMadeFromACallableThatTakesTheSignalOrFromOneThatDoesNot) {
    StopSignal signal;
    signal.stop();
    StoppableHook<int(const std::string&)> aware = [](const std::string& text, const StopSignal& stop) {
        return static_cast<int>(text.size()) + (stop.isStopped() ? 100 : 0);
    };
    StoppableHook<int(const std::string&)> unaware = [](const std::string& text) { return static_cast<int>(text.size()); };
    EXPECT_EQ(aware("abc", signal), 103);
    EXPECT_EQ(unaware("abc", signal), 3);
    // An empty function stays empty.
    StoppableHook<int(const std::string&)> empty = std::function<int(const std::string&)>();
    EXPECT_FALSE(empty);
    EXPECT_TRUE(unaware);
}

}  // namespace
}  // namespace velmora
