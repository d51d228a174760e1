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
#include "platform/Environment.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Signs Claude Code in with the member's Claude subscription from the desktop
// window: checks the subscription with a chat client's "initialize" exchange
// and runs Claude Code's own browser login ("claude --setting-sources ''
// auth login --claudeai") in a process group of its own, which it ends, with
// whatever the login started, on cancel, on reset, or when a timer finds it
// 600 seconds old.
//
// Claude Code opens its own sign-in page (with a callback to a port it
// listens on) through BROWSER or xdg-open, so the login gets the desktop
// session. The address it prints is a different one, whose page ends on a
// code to paste back: it is never opened, only shown through `ManualSignIn`
// where Claude Code cannot open a browser.
//
// `perform` is called one at a time from the window's work queue; `reset` may
// come from any thread and never waits on a process.
class VelmoraClaudeOnboarding final : public SignInFlow {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;
    // Shows the manual-code address a login printed, where Claude Code could
    // not open a browser itself; the member's code comes back through
    // `submitCode`. Called on a reader thread, at most once per login.
    using ManualSignIn = std::function<void(const std::string& address)>;

    // With no lookup, Claude Code is found at its fixed locations.
    explicit VelmoraClaudeOnboarding(Platform& platform, ExecutableLookup resolveExecutable = {},
                                     ManualSignIn manualSignIn = {});
    ~VelmoraClaudeOnboarding() override;

    // "status", "start" or "cancel"; throws Error (domain
    // VelmoraClaudeSubscription) with the member's message, and the launch's
    // own Error unchanged.
    nlohmann::json perform(const std::string& action) override;
    // Ends the login process if it runs and forgets it.
    void reset() override;
    // Writes the code the member pasted, and a line end, to the running
    // login's standard input; false when no login runs or the write failed.
    bool submitCode(const std::string& code);

    // Whether Claude Code, given the desktop session `session`, can open its
    // own sign-in page: a BROWSER, or a display for xdg-open.
    static bool canOpenBrowser(const EnvironmentMap& session);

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
    ManualSignIn manualSignIn_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora
