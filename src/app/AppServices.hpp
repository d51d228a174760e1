#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/VelmoraState.hpp"
#include "integrations/ClaudeZovovudState.hpp"
#include "window/ZovovudWindow.hpp"

namespace velmora {

// What the tray draws.
struct ShellModel {
    VelmoraState codex;
    ClaudeZovovudState claude;
    std::optional<std::string> availableUpdateVersion;
    std::optional<std::string> downloadedUpdateVersion;
    // Shown under the settings window's update button; empty: nothing.
    std::string updateStatus;
    // Tasks from the phone running now (the tray's own count, not the delegate's).
    std::size_t runningTasks = 0;
};

// The menu-bar side of the application: the application icon, the status
// item and its menu. Called on the main thread.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    virtual void setApplicationIcon() = 0;
    virtual void createStatusItem() = 0;
    virtual void render(const ShellModel& model) = 0;
};

// The update framework. Its findings come back through the delegate's
// updater callbacks. Called on the main thread.
class Updater {
public:
    virtual ~Updater() = default;
    virtual void start(bool automaticallyChecks, bool automaticallyDownloads) = 0;
    virtual void checkInBackground() = 0;
    // "Check for Updates…": a check the member asked for.
    virtual void checkForUpdates() = 0;
    // "Update to …": fetches and verifies the update that was found.
    virtual void downloadUpdate() = 0;
    // "Restart to update to …": switches to the downloaded update and restarts into it.
    virtual void installAndRelaunch() = 0;
};

// The remote connection as the application delegate sees it. Main thread.
class RemoteHost {
public:
    virtual ~RemoteHost() = default;
    virtual void startIfReady() = 0;
    virtual void stop() = 0;
    // Completion on the main thread: true when the computer was unlinked.
    virtual void signOut(std::function<void(bool)> completion) = 0;
    // {"state", "detail"} of the current status.
    virtual nlohmann::json statusValue() const = 0;
};

// The Claude Zovovud router as the application delegate uses it.
class ClaudeIntegration {
public:
    virtual ~ClaudeIntegration() = default;
    virtual ClaudeZovovudState state() = 0;
    // Whether Claude Zovovud was located on this computer.
    virtual bool applicationFound() = 0;
    // Switches on or off; throws Error with the user-facing reason.
    virtual void turnOn() = 0;
    virtual void turnOff() = 0;
    // Quits Claude Zovovud (forcibly when asked) and reopens it when asked. Main thread.
    virtual void restart(bool force, bool reopen) = 0;
    virtual void openDownloadPage() = 0;
};

}  // namespace velmora
