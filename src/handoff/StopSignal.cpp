#include "handoff/StopSignal.hpp"

#include <algorithm>
#include <vector>

namespace velmora {

void StopSignal::stop() {
    std::vector<Stopper> stoppers;
    {
        std::lock_guard guard(mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [token, stopper] : stoppers_) stoppers.push_back(std::move(stopper));
        stoppers_.clear();
    }
    for (auto& stopper : stoppers) {
        if (stopper) stopper();
    }
}

bool StopSignal::isStopped() const {
    std::lock_guard guard(mutex_);
    return stopped_;
}

StopSignal::Registration StopSignal::registerStopper(Stopper stopper) const {
    {
        std::lock_guard guard(mutex_);
        if (!stopped_) {
            std::uint64_t token = ++nextToken_;
            stoppers_.emplace(token, std::move(stopper));
            return Registration(this, token);
        }
    }
    if (stopper) stopper();
    return Registration();
}

void StopSignal::unregister(std::uint64_t token) const {
    Stopper dropped;
    std::lock_guard guard(mutex_);
    auto found = stoppers_.find(token);
    if (found == stoppers_.end()) return;
    dropped = std::move(found->second);
    stoppers_.erase(found);
}

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        signal_ = std::exchange(other.signal_, nullptr);
        token_ = other.token_;
    }
    return *this;
}

void StopSignal::Registration::reset() {
    if (auto signal = std::exchange(signal_, nullptr)) signal->unregister(token_);
}

bool StopSignal::sleepFor(const Clock& clock, std::chrono::duration<double> duration) const {
    return sleepWhile(clock, duration, [this] { return !isStopped(); });
}

bool sleepWhile(const Clock& clock, std::chrono::duration<double> duration, const std::function<bool()>& goOn) {
    using Steady = std::chrono::steady_clock::duration;
    constexpr Steady kStep = std::chrono::milliseconds(50);
    Steady left = std::chrono::duration_cast<Steady>(duration);
    while (left > Steady::zero()) {
        if (!goOn()) return false;
        Steady step = std::min(left, kStep);
        // Half a tick more, so that the clock's truncation back to whole
        // ticks gives exactly `step`.
        clock.sleepFor(std::chrono::duration<double, Steady::period>(static_cast<double>(step.count()) + 0.5));
        left -= step;
    }
    return goOn();
}

}  // namespace velmora
