#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/SignInFlow.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Signs Claude Code in with the member's Claude subscription from the desktop
// window: checks the subscription with a chat client's "initialize" exchange
// and runs Claude Code's own browser login ("claude --setting-sources ''
// auth login --claudeai") in a process group of its own, which it ends, with
// whatever the login started, on cancel, on reset, or when a timer finds it
// 600 seconds old.
//
// `perform` is called one at a time from the window's work queue; `reset` may
// come from any thread and never waits on a process.
class VelmoraClaudeOnboarding final : public SignInFlow {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;

    // With no lookup, Claude Code is found at its fixed locations.
    explicit VelmoraClaudeOnboarding(Platform& platform, ExecutableLookup resolveExecutable = {});
    ~VelmoraClaudeOnboarding() override;

    // "status", "start" or "cancel"; throws Error (domain
    // VelmoraClaudeSubscription) with the member's message, and the launch's
    // own Error unchanged.
    nlohmann::json perform(const std::string& action) override;
    // Ends the login process if it runs and forgets it.
    void reset() override;

    static constexpr auto kLoginLifetime = std::chrono::seconds(600);

private:
    // Shared with the timer that ends a login at its time limit, which holds it weakly.
    struct State {
        std::mutex mutex;  // guards the fields below
        std::shared_ptr<ChildProcess> login;
        std::optional<std::chrono::steady_clock::time_point> started;
        std::shared_ptr<WorkItem> expiry;
        // Counts logins started and resets, so that a timer knows whether its login is still the current one.
        std::uint64_t generation = 0;
    };
    // Ends and forgets the login, when `generation` (if given) is still current.
    static void forget(State& state, std::optional<std::uint64_t> generation = std::nullopt);

    bool subscribed(const std::string& executable);
    bool loginRunning();
    void startLogin(const std::string& executable);

    Platform& platform_;
    ExecutableLookup resolveExecutable_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora
