#include <gtest/gtest.h>

#include <signal.h>

#include "desktop/LaunchedApplication.hpp"

namespace velmora {
namespace {

using testing::ProcessWindow;
using testing::processesStartedFor;
using testing::readFile;
using testing::LaunchedApplication;
using testing::viewableWindowsOf;
using testing::waitUntil;

TEST(ModuleLoading, TheNormalModeWithADisplayMapsTheToolkitAndHeadlessDoesNot) {
    LaunchedApplication desktop({});
    EXPECT_TRUE(waitUntil([&] { return desktop.maps().find("libgtk-3") != std::string::npos; }, 60))
        << desktop.printed();
    EXPECT_NE(desktop.maps().find("libvelmora-zovovud-desktop.so"), std::string::npos);

    LaunchedApplication headless({"--headless"});
    ASSERT_TRUE(waitUntil([&] { return headless.printed().find("codex: ") != std::string::npos; }, 60))
        << headless.printed();
    EXPECT_EQ(headless.maps().find("libgtk-3"), std::string::npos);
    EXPECT_EQ(headless.maps().find("libvelmora-zovovud-desktop"), std::string::npos);
}

// Pages are drawn in software: neither GDK nor WebKit's side of this process
// opens GL, so Mesa's driver (and, under its software renderer, LLVM) is never
// mapped here, on X11 or Wayland.
TEST(ModuleLoading, TheWindowWithItsPageMapsNoGLDriverInTheApplication) {
    LaunchedApplication desktop({});
    // The page's web process starts with the first load, after the view
    // and WebKit's renderer checks have been made.
    auto webProcessRuns = [&] {
        for (pid_t pid : processesStartedFor(desktop.home.path())) {
            if (readFile("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(webProcessRuns, 60)) << desktop.printed();
    std::string maps = desktop.maps();
    EXPECT_NE(maps.find("libwebkit2gtk"), std::string::npos);
    for (const char* driver : {"_dri.so", "libLLVM", "libEGL_mesa", "libGLX_mesa", "libgallium"}) {
        EXPECT_EQ(maps.find(driver), std::string::npos) << driver;
    }
    EXPECT_EQ(desktop.printed().find("GTK failed to initialize GL"), std::string::npos) << desktop.printed();
}

TEST(ModuleLoading, TheCredentialHelperLoadsNoToolkitEvenWithADisplay) {
    // The dynamic loader names every library it maps, dlopen'ed ones too.
    LaunchedApplication helper({}, {{"CLAUDE_HELPER_CONTEXT", "test"},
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
    LaunchedApplication headless({"--headless"}, {}, {"DBUS_SESSION_BUS_ADDRESS"});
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

TEST(ModuleLoading, ARealStartWithAnXEmbedTrayPrintsNoToolkitCriticals) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    if (testing::onWayland()) GTEST_SKIP() << "XEmbed tray icons do not exist on Wayland";
    testing::TrayHost host;
    ASSERT_TRUE(waitUntil([] { return testing::TrayHost::present(); }, 60));
    LaunchedApplication desktop({});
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
