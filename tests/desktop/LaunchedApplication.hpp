#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <signal.h>

#include <mutex>
#include <vector>

#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"
#include "support/gtk/DesktopSession.hpp"

namespace velmora::testing {

// The real executable on this display in a temporary HOME, its output kept.
struct LaunchedApplication {
    explicit LaunchedApplication(std::vector<std::string> arguments, EnvironmentMap extra = {},
                                const std::vector<std::string>& unset = {}) {
        EnvironmentMap environment = LinuxEnvironment().all();
        environment["HOME"] = home.path();
        environment["VELMORA_SERVICE_URL"] = "http://127.0.0.1:9";
        for (auto& [name, value] : extra) environment[name] = value;
        for (const auto& name : unset) environment.erase(name);
        ProcessSpec spec;
        spec.executable = VELMORA_EXECUTABLE;
        spec.arguments = std::move(arguments);
        spec.environment = environment;
        child = processes.launch(spec, {[this](const std::string& chunk, OutputStream) {
                                            std::lock_guard lock(mutex);
                                            output += chunk;
                                        },
                                        {}});
    }
    ~LaunchedApplication() {
        if (child && !child->waitForExit(std::chrono::seconds(0))) {
            ::kill(child->pid(), SIGTERM);
            child->waitForExit(std::chrono::seconds(60));
        }
    }
    std::string maps() const { return readFile("/proc/" + std::to_string(child->pid()) + "/maps"); }
    std::string printed() {
        std::lock_guard lock(mutex);
        return output;
    }

    testing::TempDirectory home;
    LinuxProcesses processes;
    std::mutex mutex;
    std::string output;
    std::shared_ptr<ChildProcess> child;
};

// The process's X windows that are mapped and viewable, found by their _NET_WM_PID.
struct ProcessWindow {
    Window window;
    bool embedded;          // inside another client's window (a tray icon)
    bool overrideRedirect;  // a popup (a menu)
    int x, y, width, height;
};

inline std::vector<ProcessWindow> viewableWindowsOf(pid_t pid) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window root = DefaultRootWindow(display);
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    std::vector<ProcessWindow> found;
    std::vector<Window> pending{root};
    // Windows of other clients come and go while the tree is walked.
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    while (!pending.empty()) {
        Window window = pending.back();
        pending.pop_back();
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) continue;
        for (unsigned i = 0; i < count; ++i) pending.push_back(children[i]);
        if (children) XFree(children);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (window == root || XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                                 &items, &after, &data) != Success) {
            continue;
        }
        bool ours = data && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
        XWindowAttributes attributes;
        if (!ours || !XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) continue;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        found.push_back({window, parent != root, bool(attributes.override_redirect), x, y, attributes.width,
                         attributes.height});
    }
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return found;
}

}  // namespace velmora::testing
