#pragma once

// What the desktop handoff tests share: the member's accessibility switch and
// a stand-in application in its own process, its report lines collected.

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/linux/LinuxEnvironment.hpp"
#include "support/CollectedProcess.hpp"
#include "support/TempHome.hpp"
#include "support/gtk/DesktopSession.hpp"

namespace velmora {

// What the member does in the desktop's accessibility settings.
inline void setAccessibilityEnabled(bool enabled) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(session, nullptr) << (error ? error->message : "");
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
    g_object_unref(session);
}

// On a Wayland session (tests/support/wayland-session) the headless
// compositor has no seat: no window there is ever the active one.
using testing::onWayland;

// A stand-in application in a process of its own, with this process's
// environment (the session's display and buses); it reports what it sees in
// lines on its standard output.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> arguments)
        : process_(arguments.front(), {arguments.begin() + 1, arguments.end()}, LinuxEnvironment().all()) {}
    // A stand-in the test stopped takes the ending signal once it runs again.
    ~StandIn() { resume(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    pid_t pid() const { return process_.child->pid(); }
    // Stops the application as a hung one would be: it reads nothing, answers nothing.
    void hang() { ::kill(pid(), SIGSTOP); }
    void resume() { ::kill(pid(), SIGCONT); }

    // The whole lines written so far, waiting until `count` are there (or a
    // generous deadline; a shorter one where a line must not come).
    std::vector<std::string> lines(std::size_t count, std::chrono::seconds patience = std::chrono::seconds(30)) {
        testing::waitUntil([&] { return split(process_.output()).size() >= count; },
                           static_cast<double>(patience.count()));
        return split(process_.output());
    }

private:
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    testing::CollectedProcess process_;
};

}  // namespace velmora
