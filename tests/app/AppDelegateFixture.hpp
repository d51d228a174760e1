#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppDelegate.hpp"
#include "support/FakeCodexWrapper.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {

inline void PrintTo(const VelmoraState& state, std::ostream* out) {
    static const char* names[] = {"working", "error", "checking", "notInstalled", "installing", "on", "off"};
    *out << names[static_cast<int>(state.kind)];
    if (!state.text.empty()) *out << "(" << state.text << ")";
}

}  // namespace velmora

namespace velmora::testing {

// Records every Codex and Claude state the tray was asked to draw.
class RecordingShell final : public DesktopShell, public ZovovudWindow, public Updater {
public:
    void setApplicationIcon() override {}
    void createStatusItem() override {}
    void render(const ShellModel& model) override {
        std::lock_guard lock(mutex_);
        if (codex_.empty() || !(codex_.back() == model.codex)) codex_.push_back(model.codex);
        if (claude_.empty() || !(claude_.back() == model.claude)) claude_.push_back(model.claude);
    }
    void showWindow() override {}
    void startSession() override { ++sessions_; }
    void publishStatus() override { ++published_; }
    void openChatGPTOnboarding(const std::string&) override {}
    std::optional<std::string> onboardingURL(const std::string&) override { return std::nullopt; }
    void start(bool, bool) override {}
    void checkInBackground() override {}
    void checkForUpdates() override {}
    void downloadUpdate() override {}
    void installAndRelaunch() override {}

    std::vector<VelmoraState> codexStates() const {
        std::lock_guard lock(mutex_);
        return codex_;
    }
    std::vector<ClaudeZovovudState> claudeStates() const {
        std::lock_guard lock(mutex_);
        return claude_;
    }
    int published() const { return published_; }

private:
    mutable std::mutex mutex_;
    std::vector<VelmoraState> codex_;
    std::vector<ClaudeZovovudState> claude_;
    std::atomic<int> published_{0};
    std::atomic<int> sessions_{0};
};

// No remote connection: the delegate's remote side stays "offline".
class DisconnectedRemoteHost final : public RemoteHost {
public:
    void startIfReady() override {}
    void stop() override {}
    void signOut(std::function<void(bool)> completion) override { completion(false); }
    nlohmann::json statusValue() const override { return {{"state", "offline"}, {"detail", ""}}; }
};

// Claude Zovovud absent: the delegate's Claude side stays "not installed".
class AbsentClaudeIntegration final : public ClaudeIntegration {
public:
    ClaudeZovovudState state() override { return ClaudeZovovudState::notInstalled(); }
    bool applicationFound() override { return false; }
    void turnOn() override {}
    void turnOff() override {}
    void restart(bool, bool) override {}
    void openDownloadPage() override {}
};


// The application delegate on the real platform in a temporary HOME whose
// name holds a space and a quote, with a recording shell.
struct AppDelegateFixture {
    AppDelegateFixture() {
        home = t.homePath() + "/the member's home";
        std::filesystem::create_directories(home);
        t.environment.set("HOME", home);
        delegate = std::make_unique<AppDelegate>(t.platform, AppComponents{shell, shell, shell, remote, claude});
    }
    // A test that quit has released the delegate already.
    ~AppDelegateFixture() {
        if (delegate) t.onMain([this] { delegate.reset(); });
    }

    std::string wrapperPath() const { return home + "/.local/bin/codex-velmora"; }
    std::string wrapperState(const std::string& name) const { return home + "/.local/bin/wrapper-state/" + name; }
    void installWrapper() { writeFile(wrapperPath(), kWrapperScript, true); }
    std::vector<std::string> wrapperLog() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(wrapperState("log")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    VelmoraState current() {
        VelmoraState state;
        t.onMain([&] { state = delegate->state(); });
        return state;
    }
    ::testing::AssertionResult waitForState(const VelmoraState& state) {
        if (waitUntil([&] { return current() == state; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "state is " << ::testing::PrintToString(current()) << ", expected "
                                             << ::testing::PrintToString(state);
    }
    void main(Task task) { t.onMain(std::move(task)); }
    // Drives `integration` instead of an absent Claude Zovovud; call before anything runs.
    void useClaude(ClaudeIntegration& integration) {
        main([&] { delegate = std::make_unique<AppDelegate>(t.platform, AppComponents{shell, shell, shell, remote, integration}); });
    }

    TestPlatform t;
    std::string home;
    RecordingShell shell;
    DisconnectedRemoteHost remote;
    AbsentClaudeIntegration claude;
    std::unique_ptr<AppDelegate> delegate;
};

}  // namespace velmora::testing
