#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/AppServices.hpp"

namespace velmora {

// The shell of a computer without a display (or with --headless): no tray and
// no window. Every change of an integration's state is printed as one line,
// "codex: <state>: <detail>", and flushed.
class HeadlessShell final : public DesktopShell, public ZovovudWindow, public Updater {
public:
    explicit HeadlessShell(std::ostream& out, std::string serviceBaseURL = {})
        : out_(out), serviceBaseURL_(std::move(serviceBaseURL)) {}

    void setApplicationIcon() override {}
    void createStatusItem() override {}
    void render(const ShellModel& model) override;

    // Stands in for the desktop window, which a headless host does not have:
    // "window: none (headless)" for each request to show it (at launch, and
    // when a later launch asks the running copy to show itself), and
    // "opened: <link>" (without its query or fragment) for each sign-in link
    // handed to it, which it keeps whole.
    void showWindow() override;
    void startSession() override {}
    void publishStatus() override {}
    void openChatGPTOnboarding(const std::string& url) override;
    std::optional<std::string> onboardingURL(const std::string& url) override;
    std::vector<std::string> openedURLs() const;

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
    std::string serviceBaseURL_;
    mutable std::mutex mutex_;
    std::vector<std::string> openedURLs_;
    std::string lastCodex_;
    std::string lastClaude_;
    std::string lastRemote_;
};

}  // namespace velmora
