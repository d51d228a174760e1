#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppServices.hpp"
#include "app/DesktopView.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayMenu.hpp"
#include "platform/Applications.hpp"

namespace velmora {

class AppDelegate;

// The desktop shell over a toolkit view: draws the menu and the settings
// window from the delegate's state and carries the user's choices back to the
// delegate. Main thread.
class TrayShell final : public DesktopShell, public DesktopViewEvents {
public:
    struct Dependencies {
        Applications& applications;
        LoginItem& loginItem;
        // The service's page, opened by "Open Velmora Zovovud" and "Velmora Settings…".
        std::string servicePageURL;
        // The settings window's update button.
        std::function<void()> updateTapped;
        // Ends the main loop once the delegate has heard of the termination.
        std::function<void()> quit;
        // The desktop window: shows it, or shows it and opens the page's
        // settings. Each answers false when there is no window; the service's
        // page then opens in the browser.
        std::function<bool()> showWindow;
        std::function<bool()> showWindowSettings;
        // Ends every task from the phone running now.
        std::function<void()> stopTasks;
    };

    explicit TrayShell(Dependencies dependencies);
    // The view draws; its events come back here. Set before the first render.
    void setView(std::unique_ptr<DesktopView> view) { view_ = std::move(view); }
    // The desktop window's actions, once it exists (see `Dependencies`).
    void setWindowActions(std::function<bool()> showWindow, std::function<bool()> showWindowSettings) {
        d_.showWindow = std::move(showWindow);
        d_.showWindowSettings = std::move(showWindowSettings);
    }
    // Where Claude Zovovud is, as the router finds it; without it the
    // platform's lookup by bundle identifier.
    void setClaudeApplication(std::function<std::optional<std::string>()> lookUp) {
        claudeApplication_ = std::move(lookUp);
    }
    // How many tasks from the phone run now: the menu's line and the icon's
    // attention follow it.
    void setRunningTasks(std::size_t count);
    void setStopTasks(std::function<void()> stopTasks) { d_.stopTasks = std::move(stopTasks); }
    // The delegate receives the menu's events; set before the first event.
    void attach(AppDelegate& delegate) { delegate_ = &delegate; }
    // From here on the menu's events reach no delegate; before the delegate goes.
    void detach() { delegate_ = nullptr; }

    void setApplicationIcon() override;
    void createStatusItem() override;
    void render(const ShellModel& model) override;

    void perform(MenuAction action) override;
    void menuWillOpen() override;
    void menuDidClose() override;

    void loginItemTapped();
    SettingsView settingsView() const;

private:
    void openApplication(const char* bundleIdentifier);

    Dependencies d_;
    std::function<std::optional<std::string>()> claudeApplication_;
    AppDelegate* delegate_ = nullptr;
    std::optional<RowIcons> icons_;
    SwitchMemory switches_;
    ShellModel model_;
    bool rendered_ = false;
    std::size_t runningTasks_ = 0;
    // Last, so it goes first: it holds this object as its events.
    std::unique_ptr<DesktopView> view_;
};

}  // namespace velmora
