#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Applications.hpp"
#include "platform/Environment.hpp"
#include "platform/Process.hpp"

namespace velmora {

class AtspiAccessibility;

// How a bundle identifier shows itself on a Linux desktop.
struct DesktopApplication {
    std::vector<std::string> desktopEntries;   // file names under …/applications
    std::vector<std::string> executableNames;  // names of its running executables
};

using DesktopApplicationTable = std::map<std::string, DesktopApplication>;

// The D-Bus name a desktop entry is activated by: its desktop file ID when
// its main group says DBusActivatable=true and that ID is a well-known bus
// name; empty otherwise.
std::string dbusActivationName(const std::string& desktopEntryPath);

// The desktop applications the program drives.
DesktopApplicationTable defaultDesktopApplications();

// Running instances are found in /proc among the user's own processes, each
// held by a pidfd; quit is SIGTERM, force quit SIGKILL, sent through it; the installed application is its XDG desktop
// entry, opened with `gio launch`; URLs open with `xdg-open`.
class LinuxApplications final : public Applications {
public:
    // Without `accessibility` no instance is ever active and activation does nothing.
    LinuxApplications(Processes& processes, Environment& environment,
                      DesktopApplicationTable table = defaultDesktopApplications(),
                      AtspiAccessibility* accessibility = nullptr);
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) override;
    bool isRunning(const RunningApplication& application) override;
    bool terminate(const RunningApplication& application) override;
    bool forceTerminate(const RunningApplication& application) override;
    std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override;
    bool openApplication(const std::string& location) override;
    bool openURL(const std::string& url) override;
    // Through the accessibility bus: the state of the instance's windows there,
    // and a request to come forward: the app's own D-Bus activation when its
    // desktop entry offers it, then a focus request to its windows (honoured
    // as far as its toolkit and the window manager allow).
    bool isActive(const RunningApplication& application) override;
    void activate(const RunningApplication& application) override;
    bool openURLWithApplication(const std::string& url, const std::string& location) override;
    // From /proc/PID/exe (its path and the device and inode of the file), /proc/PID/cmdline and /proc/PID/cwd.
    std::optional<ApplicationCommand> launchCommand(const RunningApplication& application) override;
    bool launchAgain(const ApplicationCommand& command) override;

private:
    bool launchDetached(const std::string& executable, const std::vector<std::string>& arguments);
    // Starts a program of the member's: its output discarded, left running when we quit.
    bool launchForTheMember(ProcessSpec spec);

    Processes& processes_;
    Environment& environment_;
    DesktopApplicationTable table_;
    AtspiAccessibility* accessibility_;
    std::mutex activationMutex_;
    std::map<pid_t, std::chrono::steady_clock::time_point> lastBusActivation_;
};

}  // namespace velmora
