// The turn starter against a real GTK window through the real AT-SPI
// backend, on a private X display and D-Bus session (tests/support/desktop-session).

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "handoff/CodexZovovudTurnStarter.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"

extern char** environ;

namespace velmora {
namespace {

constexpr const char* kMarker = "[Velmora voice handoff 51c2]";
constexpr const char* kBundle = "com.openai.codex";

// What the member does in the desktop's accessibility settings.
void setAccessibilityEnabled(bool enabled) {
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

// The stand-in window in its own process, its report lines read from a pipe.
class StandIn {
public:
    explicit StandIn(const char* mode) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> arguments{VELMORA_CODEX_STAND_IN, kMarker, mode};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
        if (failed != 0) throw std::runtime_error("spawn");
    }
    ~StandIn() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }
    pid_t pid() const { return pid_; }

    // The lines written so far, waiting until `count` are there (or a generous deadline).
    std::vector<std::string> lines(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (countLines() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{output_, POLLIN, 0};
            if (::poll(&readable, 1, 1000) > 0) {
                char chunk[256];
                ssize_t n = ::read(output_, chunk, sizeof chunk);
                if (n <= 0) break;
                buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(buffer_.substr(start, end - start));
        }
        return lines;
    }

private:
    std::size_t countLines() const { return static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.end(), '\n')); }

    pid_t pid_ = 0;
    int output_ = -1;
    std::string buffer_;
};

// The program's own parts, with the stand-in's executable as the Codex app.
struct Desktop {
    SystemClock clock;
    LinuxProcesses processes;
    LinuxEnvironment environment;
    LinuxApplications applications{processes, environment, {{kBundle, {{}, {"codex_stand_in"}}}}};
    AtspiAccessibility accessibility{clock};
    CodexZovovudTurnStarter starter{accessibility, applications, clock};

    ~Desktop() { processes.quit(); }
};

TEST(CodexDesktopTurn, AccessibilitySwitchedOffAsksTheMemberToAllowIt) {
    setAccessibilityEnabled(false);
    Desktop desktop;
    StandIn codex("press");
    try {
        desktop.starter.startVisibleTurn(kMarker, kBundle, 60);
        FAIL() << "started without accessibility";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain, "VelmoraCodexZovovudStarter");
        EXPECT_EQ(error.message,
                  "Allow Velmora Zovovud in System Settings > Privacy & Security > Accessibility, then try Alexa again.");
    }
    EXPECT_FALSE(desktop.accessibility.isTrusted());
}

TEST(CodexDesktopTurn, AccessibilityPressStartsTheTurn) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex("press");
    ASSERT_NO_THROW(desktop.starter.startVisibleTurn(kMarker, kBundle, 60));
    EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"action", "started"}));
}

TEST(CodexDesktopTurn, IgnoredPressIsFollowedByARealPointerClick) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex("pointer");
    ASSERT_NO_THROW(desktop.starter.startVisibleTurn(kMarker, kBundle, 60));
    EXPECT_EQ(codex.lines(4), (std::vector<std::string>{"action", "ignored", "pointer", "started"}));
}

// The program shows its own GTK windows, so GTK's accessibility bridge shares
// libatspi with the driver in the same process; the driver runs on a work
// queue while the main thread runs GTK.
TEST(CodexDesktopTurn, StartsTheTurnFromAProcessThatRunsItsOwnGtkWindow) {
    setAccessibilityEnabled(true);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(own), "Velmora Zovovud");
    gtk_container_add(GTK_CONTAINER(own), gtk_label_new("Signed in"));
    gtk_widget_show_all(own);

    Desktop desktop;
    StandIn codex("pointer");
    auto started = std::async(std::launch::async, [&] {
        desktop.starter.startVisibleTurn(kMarker, kBundle, 60);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        started.wait_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the starter hung";
    EXPECT_NO_THROW(started.get());
    EXPECT_EQ(codex.lines(4), (std::vector<std::string>{"action", "ignored", "pointer", "started"}));
    gtk_widget_destroy(own);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(CodexDesktopTurn, ActivationBringsTheAppsWindowForward) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex("press");
    RunningApplication app{codex.pid(), kBundle};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!desktop.accessibility.focusedWindow(codex.pid()) && std::chrono::steady_clock::now() < deadline) {
        desktop.clock.sleepFor(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(desktop.accessibility.focusedWindow(codex.pid())) << "the window never showed on the bus";
    desktop.applications.activate(app);
    while (!desktop.applications.isActive(app) && std::chrono::steady_clock::now() < deadline) {
        desktop.clock.sleepFor(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(desktop.applications.isActive(app));
}

}  // namespace
}  // namespace velmora
