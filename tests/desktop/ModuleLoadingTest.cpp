#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <signal.h>

#include <mutex>

#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"
#include "support/gtk/DesktopSession.hpp"

namespace velmora {
namespace {

using testing::processesStartedFor;
using testing::readFile;
using testing::waitUntil;

// The real executable on this display in a temporary HOME, its output kept.
struct RunningApplication {
    explicit RunningApplication(std::vector<std::string> arguments, EnvironmentMap extra = {},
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
    ~RunningApplication() {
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

TEST(ModuleLoading, TheNormalModeWithADisplayMapsTheToolkitAndHeadlessDoesNot) {
    RunningApplication desktop({});
    EXPECT_TRUE(waitUntil([&] { return desktop.maps().find("libgtk-3") != std::string::npos; }, 60))
        << desktop.printed();
    EXPECT_NE(desktop.maps().find("libvelmora-zovovud-desktop.so"), std::string::npos);

    RunningApplication headless({"--headless"});
    ASSERT_TRUE(waitUntil([&] { return headless.printed().find("codex: ") != std::string::npos; }, 60))
        << headless.printed();
    EXPECT_EQ(headless.maps().find("libgtk-3"), std::string::npos);
    EXPECT_EQ(headless.maps().find("libvelmora-zovovud-desktop"), std::string::npos);
}

TEST(ModuleLoading, TheCredentialHelperLoadsNoToolkitEvenWithADisplay) {
    // The dynamic loader names every library it maps, dlopen'ed ones too.
    RunningApplication helper({}, {{"CLAUDE_HELPER_CONTEXT", "test"},
                                   {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test"},
                                   {"LD_DEBUG", "files"}});
    auto status = helper.child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << helper.printed();
    std::string printed = helper.printed();
    EXPECT_NE(printed.find("vlm_guest_test"), std::string::npos);
    EXPECT_NE(printed.find("file=libc.so.6"), std::string::npos) << "the loader said nothing";
    EXPECT_EQ(printed.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(printed.find("libvelmora-zovovud-desktop"), std::string::npos);
}

TEST(ModuleLoading, HeadlessOnADisplayWithoutASessionBusStartsNoBusThatOutlivesIt) {
    // D-Bus clients start a bus of their own for a display when none is named.
    RunningApplication headless({"--headless"}, {}, {"DBUS_SESSION_BUS_ADDRESS"});
    // The access pass has been looked up (secret-tool) once the remote status is known.
    ASSERT_TRUE(waitUntil([&] { return headless.printed().find("remote: ") != std::string::npos; }, 60))
        << headless.printed();
    ::kill(headless.child->pid(), SIGTERM);
    auto status = headless.child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << headless.printed();
    // dbus-launch and its daemon would keep the HOME they were started with.
    std::vector<std::string> left;
    for (pid_t pid : processesStartedFor(headless.home.path())) {
        left.push_back(readFile("/proc/" + std::to_string(pid) + "/cmdline"));
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// The process's X windows that are mapped and viewable, found by their _NET_WM_PID.
struct ProcessWindow {
    Window window;
    bool embedded;          // inside another client's window (a tray icon)
    bool overrideRedirect;  // a popup (a menu)
    int x, y, width, height;
};

std::vector<ProcessWindow> viewableWindowsOf(pid_t pid) {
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

TEST(ModuleLoading, ARealStartWithAnXEmbedTrayPrintsNoToolkitCriticals) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    testing::TrayHost host;
    ASSERT_TRUE(waitUntil([] { return testing::TrayHost::present(); }, 60));
    RunningApplication desktop({});
    // The tray host embeds the icon and maps it: where GDK once complained.
    std::optional<ProcessWindow> icon;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& window : viewableWindowsOf(desktop.child->pid())) {
            if (window.embedded && window.width > 1) icon = window;
        }
        return icon.has_value();
    }, 60)) << desktop.printed();
    // A click on the icon reaches the application after the map did: once its
    // menu is up, the map has been handled.
    testing::runProgram({"xdotool", "mousemove", std::to_string(icon->x + icon->width / 2),
                         std::to_string(icon->y + icon->height / 2), "click", "1"});
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& window : viewableWindowsOf(desktop.child->pid())) {
            if (window.overrideRedirect && !window.embedded) return true;
        }
        return false;
    }, 60)) << desktop.printed();
    EXPECT_EQ(desktop.printed().find("-CRITICAL"), std::string::npos) << desktop.printed();
}

}  // namespace
}  // namespace velmora
