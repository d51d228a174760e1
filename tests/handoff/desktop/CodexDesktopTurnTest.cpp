// The turn starter against a real GTK window through the real AT-SPI
// backend, on a private X display and D-Bus session (tests/support/desktop-session).

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "DesktopTestSupport.hpp"
#include "handoff/CodexZovovudTurnStarter.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"

namespace velmora {
namespace {

constexpr const char* kMarker = "[Velmora voice handoff 51c2]";
constexpr const char* kBundle = "com.openai.codex";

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
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "press"});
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
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "press"});
    ASSERT_NO_THROW(desktop.starter.startVisibleTurn(kMarker, kBundle, 60));
    EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"action", "started"}));
}

TEST(CodexDesktopTurn, IgnoredPressIsFollowedByARealPointerClick) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "pointer"});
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
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "pointer"});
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
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "press"});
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
