// The turn starter against a real GTK window through the real AT-SPI
// backend, on a private X display and D-Bus session (tests/support/desktop-session)
// and on a headless Wayland session (tests/support/wayland-session).

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTestSupport.hpp"
#include "handoff/AccessibilityWalk.hpp"
#include "handoff/CodexZovovudTurnStarter.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/ScopedVariable.hpp"
#include "support/StallProbe.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

constexpr const char* kMarker = "[Velmora voice handoff 51c2]";
constexpr const char* kBundle = "com.openai.codex";

// The program's own parts, with the stand-in's executable as the Codex app.
struct Desktop {
    SystemClock clock;
    LinuxProcesses processes;
    LinuxEnvironment environment;
    AtspiAccessibility accessibility{clock, processes, VELMORA_ACCESSIBILITY_HELPER};
    LinuxApplications applications;
    CodexZovovudTurnStarter starter{accessibility, applications, clock};

    explicit Desktop(std::vector<std::string> desktopEntries = {})
        : applications(processes, environment, {{kBundle, {std::move(desktopEntries), {"codex_stand_in"}}}},
                       &accessibility) {}

    ~Desktop() { processes.quit(); }

    void waitUntilShown(const StandIn& app) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!accessibility.focusedWindow(app.pid()) && std::chrono::steady_clock::now() < deadline) {
            clock.sleepFor(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(accessibility.focusedWindow(app.pid())) << "the window never showed on the bus";
    }
};

// Shows a GTK window of this process, as the program's tray and window do,
// and runs `work` on another thread while this thread runs the main loop
// (with a stall probe on it). Returns the longest stall, or rethrows.
template <typename Work>
std::chrono::milliseconds whileOwnWindowRuns(Work work, std::chrono::seconds patience = std::chrono::seconds(120)) {
    EXPECT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(own), "Velmora Zovovud");
    gtk_container_add(GTK_CONTAINER(own), gtk_label_new("Signed in"));
    gtk_widget_show_all(own);

    auto mainQueue = makeMainLoopQueue(g_main_context_default(), std::this_thread::get_id());
    std::optional<testing::StallProbe> probe;
    probe.emplace(*mainQueue);
    auto outcome = std::async(std::launch::async, work);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        outcome.wait_for(std::chrono::milliseconds(5));
    }
    auto longest = probe->longestGap();
    probe.reset();
    gtk_widget_destroy(own);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "the work hung";
        // Nothing can end it from here; the process ends with the suite.
        std::_Exit(1);
    }
    outcome.get();
    return longest;
}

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
                  "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again.");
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

// A control as Chromium-based apps show an icon button (text U+FFFC, the
// name saying what it is) that offers only "activate" is found by its name
// and pressed through that action, on either session.
TEST(CodexDesktopTurn, IconButtonIsFoundByItsNameAndPressedThroughItsActivateAction) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "placeholder"});
    ASSERT_NO_THROW(desktop.starter.startVisibleTurn(kMarker, kBundle, 60));
    EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"activated", "started"}));
}

// On Wayland no pointer event can be synthesised: the click is reported as
// impossible rather than sent anywhere.
TEST(CodexDesktopTurn, IgnoredPressIsFollowedByARealPointerClick) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "pointer"});
    if (onWayland()) {
        try {
            desktop.starter.startVisibleTurn(kMarker, kBundle, 60);
            FAIL() << "started without a click";
        } catch (const Error& error) {
            EXPECT_EQ(error.message, "Codex's Play control could not be clicked.");
        }
        EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"action", "ignored"}));
        return;
    }
    ASSERT_NO_THROW(desktop.starter.startVisibleTurn(kMarker, kBundle, 60));
    EXPECT_EQ(codex.lines(4), (std::vector<std::string>{"action", "ignored", "pointer", "started"}));
}

// A synthesised click goes out only into the control's window while it is
// the active one, and only at the control's centre as it is now: never into
// another application's window that came over it.
TEST(CodexDesktopTurn, AClickGoesOutOnlyIntoTheActiveWindowAtTheControlsCentre) {
    if (onWayland()) GTEST_SKIP() << "no pointer event can be synthesised on Wayland";
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "pointer"});
    desktop.waitUntilShown(codex);
    AccessibilityElementRef send;
    for (const auto& element : accessibilityElements(desktop.accessibility.focusedWindow(codex.pid()), 2000, 64)) {
        if (element->role() == "AXButton" && accessibilityTextValue(*element) == "Send") send = element;
    }
    ASSERT_TRUE(send);
    auto position = send->position();
    auto size = send->size();
    ASSERT_TRUE(position && size);
    AccessibilityPoint centre{position->x + size->width * 0.5, position->y + size->height * 0.5};

    // Another application's window, shown over it and made the active one.
    StandIn other({VELMORA_CODEX_STAND_IN, "[another app]", "press"});
    desktop.waitUntilShown(other);
    auto activeOnly = [&](pid_t active, pid_t inactive) {
        desktop.accessibility.activateApplication(active);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (desktop.accessibility.applicationIsActive(active) && !desktop.accessibility.applicationIsActive(inactive)) {
                return true;
            }
            desktop.clock.sleepFor(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(activeOnly(other.pid(), codex.pid()));
    EXPECT_FALSE(desktop.accessibility.leftClick(*send, centre)) << "clicked while another window was active";

    ASSERT_TRUE(activeOnly(codex.pid(), other.pid()));
    EXPECT_FALSE(desktop.accessibility.leftClick(*send, {centre.x + 40, centre.y})) << "clicked where Send is not";
    EXPECT_TRUE(desktop.accessibility.leftClick(*send, centre));
    // Only the last click reached the app.
    EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"pointer", "started"}));
}

// The program shows its own GTK windows and runs their main loop while the
// driver works on a task queue: the main loop never waits on the drive.
// (On Wayland, where no click can be made, the app takes the press itself.)
TEST(CodexDesktopTurn, StartsTheTurnFromAProcessThatRunsItsOwnGtkWindow) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, onWayland() ? "press" : "pointer"});
    auto longest = whileOwnWindowRuns([&] { desktop.starter.startVisibleTurn(kMarker, kBundle, 60); });
    if (onWayland()) {
        EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"action", "started"}));
    } else {
        EXPECT_EQ(codex.lines(4), (std::vector<std::string>{"action", "ignored", "pointer", "started"}));
    }
    EXPECT_LT(longest, testing::StallProbe::kGenerousLimit);
}

// An application that stops answering holds up neither the main loop nor the
// drive past its deadline, and the drive's accessibility works again once it answers.
TEST(CodexDesktopTurn, HungAppFailsTheDriveInTimeWhileTheMainLoopRuns) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "press"});
    desktop.waitUntilShown(codex);
    codex.hang();

    constexpr double kTimeout = 3;
    std::string failure;
    auto started = std::chrono::steady_clock::now();
    auto longest = whileOwnWindowRuns([&] {
        try {
            desktop.starter.startVisibleTurn(kMarker, kBundle, kTimeout);
        } catch (const Error& error) {
            failure = error.message;
        }
    });
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(failure, "Codex opened, but the new voice task did not become visible.");
    // The deadline, plus at most one request the helper could not answer.
    EXPECT_LT(took, std::chrono::duration<double>(kTimeout) + AtspiAccessibility::kRequestPatience +
                        std::chrono::seconds(15));
    EXPECT_LT(longest, testing::StallProbe::kGenerousLimit);

    // Once the app answers again, so does the accessibility behind the drive.
    codex.resume();
    EXPECT_TRUE(desktop.accessibility.focusedWindow(codex.pid())) << "no helper answers";
}

// An app whose desktop entry is D-Bus activatable is asked to come forward
// through its own activation (which a Wayland compositor lets it honour).
TEST(CodexDesktopTurn, ActivationAsksTheAppItselfWhereItsDesktopEntryOffersIt) {
    constexpr const char* kApplicationId = "org.velmora.CodexStandIn";
    setAccessibilityEnabled(true);
    testing::TempDirectory data;
    testing::writeFile(data.path() + "/applications/" + kApplicationId + ".desktop",
                       "[Desktop Entry]\nType=Application\nName=Codex\nExec=codex_stand_in\nDBusActivatable=true\n");
    testing::ScopedVariable dataHome("XDG_DATA_HOME", data.path());
    {
        Desktop desktop({std::string(kApplicationId) + ".desktop"});
        StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "press", kApplicationId});
        ASSERT_EQ(codex.lines(1), std::vector<std::string>{"registered"});
        desktop.waitUntilShown(codex);
        desktop.applications.activate(RunningApplication{codex.pid(), kBundle});
        EXPECT_EQ(codex.lines(2), (std::vector<std::string>{"registered", "desktop activation"}));
    }
}

TEST(CodexDesktopTurn, ActivationBringsTheAppsWindowForward) {
    setAccessibilityEnabled(true);
    Desktop desktop;
    StandIn codex({VELMORA_CODEX_STAND_IN, kMarker, "press"});
    RunningApplication app{codex.pid(), kBundle};
    desktop.waitUntilShown(codex);
    desktop.applications.activate(app);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!desktop.applications.isActive(app) && std::chrono::steady_clock::now() < deadline) {
        desktop.clock.sleepFor(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(desktop.applications.isActive(app));
}

}  // namespace
}  // namespace velmora
