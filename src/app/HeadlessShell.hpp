#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "app/AppServices.hpp"

namespace velmora {

// The shell of a computer without a display (or with --headless): no tray and
// no window. Every change of an integration's state is printed as one line,
// "codex: <state>: <detail>", and flushed.
class HeadlessShell final : public DesktopShell, public ZovovudWindow, public Updater {
public:
    explicit HeadlessShell(std::ostream& out) : out_(out) {}

    void setApplicationIcon() override {}
    void createStatusItem() override {}
    void render(const ShellModel& model) override;

    void showWindow() override {}
    void startSession() override {}
    void publishStatus() override {}
    void openChatGPTOnboarding(const std::string&) override {}
    std::optional<std::string> onboardingURL(const std::string&) override { return std::nullopt; }

    // The remote connection's {"state", "detail"}, printed as "remote: <state>: <detail>" when it changed.
    void printRemote(const nlohmann::json& value);

    void start(bool, bool) override {}
    void checkInBackground() override {}
    void checkForUpdates() override {}
    void downloadUpdate() override {}
    void installAndRelaunch() override {}

private:
    void printIfChanged(const char* integration, const std::string& line, std::string& last);

    std::ostream& out_;
    std::mutex mutex_;
    std::string lastCodex_;
    std::string lastClaude_;
    std::string lastRemote_;
};

}  // namespace velmora
