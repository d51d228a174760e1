#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceAuthentication.hpp"

namespace velmora::testing {

// Answers each authentication with the next scripted outcome (success when
// the script runs out), on the caller's thread, and keeps the reasons asked.
class FakeDeviceAuthenticator final : public DeviceAuthenticator {
public:
    static Error cancelled() { return Error("VelmoraZovovudAuthentication", 2, "Unlock was cancelled."); }
    static Error unavailable() {
        return Error("VelmoraZovovudAuthentication", 1, "Set up a login password or fingerprint on this computer to unlock Velmora.");
    }

    void script(std::vector<std::optional<Error>> outcomes) {
        std::lock_guard lock(mutex_);
        outcomes_.assign(outcomes.begin(), outcomes.end());
    }
    void authenticate(const std::string& reason, std::function<void(std::optional<Error>)> completion) override {
        std::optional<Error> outcome;
        {
            std::lock_guard lock(mutex_);
            reasons_.push_back(reason);
            if (!outcomes_.empty()) {
                outcome = outcomes_.front();
                outcomes_.pop_front();
            }
        }
        completion(outcome);
    }
    std::vector<std::string> reasons() const {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    std::size_t prompts() const { return reasons().size(); }

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<Error>> outcomes_;
    std::vector<std::string> reasons_;
};

}  // namespace velmora::testing
