#pragma once

#include <chrono>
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
// auth login --claudeai"), which it ends on cancel, after 600 seconds or on
// reset.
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
    bool subscribed(const std::string& executable);
    bool loginRunning();
    void startLogin(const std::string& executable);

    Platform& platform_;
    ExecutableLookup resolveExecutable_;

    std::mutex mutex_;  // guards the two below
    std::shared_ptr<ChildProcess> login_;
    std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace velmora
