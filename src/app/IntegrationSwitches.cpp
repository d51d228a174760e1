#include <chrono>
#include <iostream>
#include <thread>

#include "app/AppDelegate.hpp"
#include "platform/Constants.hpp"
#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {

void AppDelegate::performInstall(bool turnOn) {
    setState(VelmoraState::installing());
    std::string url = platform_.config.installScriptURL();
    onWorkQueue([this, turnOn, url] {
        ShellResult result = platform_.commands.runShellToCompletion("curl -fsSL " + url + " | bash", 120);
        // Quitting left the script running: its result is nobody's any more.
        if (!alive_->load()) return;
        // A download that fails still ends the pipe with bash's status 0
        // (bash ran an empty script): success means the wrapper is there.
        if (result.exitCode == 0 && wrapperInstalled()) {
            onMain([this, turnOn] {
                if (turnOn) {
                    performToggle(true);
                } else {
                    refreshStatus(true);
                }
            });
            return;
        }
        // The output is written before the state shows, so whoever sees the failure finds its reason.
        std::cout << result.output << '\n' << std::flush;
        setState(VelmoraState::error("Install failed. Try again, or use Terminal: curl -fsSL " + url + " | bash"));
    });
}

void AppDelegate::performToggle(bool turnOn) {
    setState(VelmoraState::working(turnOn ? "Turning on…" : "Turning off…"));
    std::string command = wrapperCommand(turnOn ? "on" : "off");
    onWorkQueue([this, command] {
        ShellResult result = platform_.commands.runShellToCompletion(command, 60);
        if (!alive_->load()) return;
        if (result.exitCode != 0) {
            setState(VelmoraState::error("Couldn't switch. " + graphemePrefix(result.output, 120)));
            return;
        }
        restartChatGPTIfRunning(platform_.applications);
        onMain([this] { refreshStatus(true); });
    });
}

void AppDelegate::toggleCodexTapped() {
    render();
    using K = VelmoraState::Kind;
    switch (state_.kind) {
        case K::working:
        case K::checking:
        case K::installing: return;
        case K::error: return refreshStatus(true);
        case K::notInstalled: return performInstall(true);
        case K::on: return performToggle(false);
        case K::off: return performToggle(true);
    }
}

void AppDelegate::performClaudeToggle(bool turnOn) {
    setClaudeState(ClaudeZovovudState::working(turnOn ? "Turning on…" : "Turning off…"));
    onWorkQueue([this, turnOn] {
        try {
            if (turnOn) {
                components_.claude.turnOn();
            } else {
                components_.claude.turnOff();
            }
        } catch (const std::exception& error) {
            setClaudeState(ClaudeZovovudState::error(error.what()));
            return;
        }
        onMain([this] { components_.claude.restart(false, true); });
        setClaudeState(components_.claude.state());
    });
}

void AppDelegate::toggleClaudeTapped() {
    render();
    using K = ClaudeZovovudState::Kind;
    switch (claudeState_.kind) {
        case K::working:
        case K::checking:
        case K::managed: return;
        case K::error: return setClaudeState(components_.claude.state());
        case K::notInstalled: return installClaudeTapped();
        case K::on: return performClaudeToggle(false);
        case K::off: return performClaudeToggle(true);
    }
}

void restartChatGPTIfRunning(Applications& applications) {
    // How long Codex gets to quit, and how often we look.
    constexpr auto kQuitWait = std::chrono::seconds(8);
    constexpr auto kPollInterval = std::chrono::milliseconds(200);
    auto running = applications.runningApplications(constants::kCodexBundleIdentifier);
    if (running.empty()) return;
    for (const auto& application : running) applications.terminate(application);
    auto deadline = std::chrono::steady_clock::now() + kQuitWait;
    auto anyRunning = [&] {
        for (const auto& application : running) {
            if (applications.isRunning(application)) return true;
        }
        return false;
    };
    while (anyRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
    if (auto location = applications.applicationLocation(constants::kCodexBundleIdentifier)) {
        applications.openApplication(*location);
    }
}

}  // namespace velmora
