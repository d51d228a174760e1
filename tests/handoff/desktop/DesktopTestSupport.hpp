#pragma once

// What the desktop handoff tests share: the member's accessibility switch and
// a stand-in application in its own process, its report lines read from a pipe.

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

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

// Whether the suite runs on a Wayland session (tests/support/wayland-session),
// where no pointer or key can be synthesised and an unfocused client has no
// clipboard. Its headless compositor has no seat: no window there is ever
// the active one.
inline bool onWayland() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    return display && *display && backend && std::string(backend) == "wayland";
}

class StandIn {
public:
    explicit StandIn(std::vector<std::string> arguments) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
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
        // A stand-in a test stopped takes the signal once it runs again.
        ::kill(pid_, SIGCONT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    pid_t pid() const { return pid_; }
    // Stops the application as a hung one would be: it reads nothing, answers nothing.
    void hang() { ::kill(pid_, SIGSTOP); }

    // The lines written so far, waiting until `count` are there (or a
    // generous deadline; a shorter one where a line must not come).
    std::vector<std::string> lines(std::size_t count, std::chrono::seconds patience = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + patience;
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
    std::size_t countLines() const {
        return static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    }

    pid_t pid_ = 0;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace velmora
