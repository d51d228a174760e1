#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/Clock.hpp"

namespace velmora {

// Set once, by the stop of the object that owns the work: every wait under it
// ends at its next check (a twentieth of a second at most), and the stoppers
// registered with it (ending a child's process group, a client) are called at
// once. Stopping never waits for the work.
class StopSignal {
public:
    using Stopper = std::function<void()>;

    // What work that ended because of a stop reports. Nothing records it: a
    // stopped owner leaves its records as they were last written.
    static constexpr const char* kStoppedText = "Velmora Zovovud stopped before this task finished.";

    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Sets the signal and calls the registered stoppers, outside the lock.
    // Returns at once; later calls do nothing.
    void stop();
    bool isStopped() const;

    // Keeps a stopper registered for as long as it lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : signal_(std::exchange(other.signal_, nullptr)), token_(other.token_) {}
        Registration& operator=(Registration&& other) noexcept;
        ~Registration() { reset(); }
        void reset();

    private:
        friend class StopSignal;
        Registration(const StopSignal* signal, std::uint64_t token) : signal_(signal), token_(token) {}
        const StopSignal* signal_ = nullptr;
        std::uint64_t token_ = 0;
    };
    // `stopper` is called once at stop while the registration lives; on a
    // signal already set it is called at once instead. The signal must
    // outlive the registration.
    [[nodiscard]] Registration registerStopper(Stopper stopper) const;

    // Sleeps `duration` through the clock, in steps of at most a twentieth
    // of a second; false, early, once the signal is set.
    bool sleepFor(const Clock& clock, std::chrono::duration<double> duration) const;

    // Waits in real time for the future until `timeout`; false at the
    // time-out or, early, once the signal is set.
    template <typename T>
    bool waitFor(std::future<T>& future, std::chrono::steady_clock::duration timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!isStopped()) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            if (future.wait_for(std::min<std::chrono::steady_clock::duration>(left, kStep)) ==
                std::future_status::ready) {
                return true;
            }
        }
        return false;
    }

private:
    static constexpr std::chrono::milliseconds kStep{50};

    void unregister(std::uint64_t token) const;

    mutable std::mutex mutex_;
    bool stopped_ = false;
    mutable std::map<std::uint64_t, Stopper> stoppers_;
    mutable std::uint64_t nextToken_ = 0;
};

// Sleeps `duration` through the clock in steps of at most a twentieth of a
// second, asking `goOn` before each; false, early, once it says no. A
// simulated clock advances by exactly what one sleep of `duration` would.
bool sleepWhile(const Clock& clock, std::chrono::duration<double> duration, const std::function<bool()>& goOn);

// A hook into work that a stop must end: it receives the work's stop signal
// as its last argument. Made from a callable that takes the signal, or from
// one that does not (that one runs to its own end whatever the stop).
template <typename Signature>
class StoppableHook;

template <typename R, typename... Args>
class StoppableHook<R(Args...)> {
public:
    using Function = std::function<R(Args..., const StopSignal&)>;

    StoppableHook() = default;

    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, StoppableHook> &&
                 std::is_invocable_r_v<R, F&, Args..., const StopSignal&>)
    StoppableHook(F function) : function_(std::move(function)) {}

    template <typename F>
        requires(!std::is_invocable_r_v<R, F&, Args..., const StopSignal&> && std::is_invocable_r_v<R, F&, Args...>)
    StoppableHook(F function) {
        if constexpr (std::is_constructible_v<bool, F&>) {
            if (!static_cast<bool>(function)) return;
        }
        function_ = [function = std::move(function)](Args... arguments, const StopSignal&) mutable -> R {
            return function(std::forward<Args>(arguments)...);
        };
    }

    explicit operator bool() const { return static_cast<bool>(function_); }
    R operator()(Args... arguments, const StopSignal& stop) const {
        return function_(std::forward<Args>(arguments)..., stop);
    }

private:
    Function function_;
};

}  // namespace velmora
