#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/DesktopNotifications.hpp"
#include "platform/SleepInhibitor.hpp"

namespace velmora {

// The buses the desktop presence talks to: the addresses as the environment
// gives them (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR); a missing one takes the usual place.
struct PresenceBuses {
    std::optional<std::string> systemAddress;
    std::optional<std::string> sessionAddress;
    std::optional<std::string> runtimeDirectory;
};

// logind's Inhibit("sleep:idle", …, "block") on the system bus, its file
// descriptor kept while held and closed to let go, plus GNOME's session
// manager's Inhibit with the suspend and idle flags where it runs. GIO is
// opened on first use; all D-Bus calls run on a thread of the inhibitor's,
// with short deadlines.
std::unique_ptr<SleepInhibitor> makeLinuxSleepInhibitor(PresenceBuses buses);

// org.freedesktop.Notifications on the session bus, with its actions; GIO is
// opened on first use and every call runs on a thread of its own.
std::unique_ptr<DesktopNotifications> makeLinuxDesktopNotifications(PresenceBuses buses);

}  // namespace velmora
