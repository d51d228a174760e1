#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/DesktopModule.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayShell.hpp"
#include "desktop/LaunchedApplication.hpp"
#include "desktop/StatusNotifierWatcher.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"
#include "support/gtk/DesktopSession.hpp"
#include "TrayHarness.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

// A page that asks for nothing.
struct QuietPage final : WebViewEvents {
    void didReceiveScriptMessage(const ScriptMessage&) override {}
    NavigationPolicy decidePolicyForNavigation(const NavigationRequest&) override { return NavigationPolicy::allow; }
    void didFinishNavigation() override {}
    void didFailNavigation() override {}
    void didRequestNewWindow(const NavigationRequest&) override {}
    void runConfirmPanel(const std::string&, const std::string&, std::function<void(bool)> answer) override {
        answer(false);
    }
};

// The menu button in a window's header bar, if any window has one.
GtkWidget* headerBarMenuButton() {
    for (GtkWidget* widget : toplevels()) {
        if (!GTK_IS_WINDOW(widget)) continue;
        GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(widget));
        if (GtkWidget* button = bar ? findDescendant(bar, GTK_TYPE_MENU_BUTTON) : nullptr) return button;
    }
    return nullptr;
}

// The titles of the visible items, separators as "-".
std::vector<std::string> visibleTitles(GtkWidget* menu) {
    std::vector<std::string> titles;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = children; entry; entry = entry->next) {
        GtkWidget* widget = GTK_WIDGET(entry->data);
        if (!gtk_widget_get_visible(widget)) continue;
        titles.push_back(GTK_IS_SEPARATOR_MENU_ITEM(widget) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
    }
    g_list_free(children);
    return titles;
}

// The visible item titled `title`.
GtkWidget* itemTitled(GtkWidget* menu, const std::string& title) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = children; entry && !found; entry = entry->next) {
        GtkWidget* widget = GTK_WIDGET(entry->data);
        if (gtk_widget_get_visible(widget) && !GTK_IS_SEPARATOR_MENU_ITEM(widget) &&
            title == gtk_menu_item_get_label(GTK_MENU_ITEM(widget))) {
            found = widget;
        }
    }
    g_list_free(children);
    return found;
}

// Opens the header bar's menu with a real click and chooses the item titled `title`.
void choose(GtkWidget* button, const std::string& title, CountingEvents& events) {
    int opened = events.opened;
    GtkWidget* menu = GTK_WIDGET(gtk_menu_button_get_popup(GTK_MENU_BUTTON(button)));
    ASSERT_TRUE(waitForPaint(button));
    clickCentre(button);
    ASSERT_TRUE(iterateUntil([&] { return events.opened == opened + 1 && gtk_widget_get_mapped(menu); }))
        << "the menu did not open for " << title;
    GtkWidget* item = itemTitled(menu, title);
    ASSERT_NE(item, nullptr) << title;
    ASSERT_TRUE(waitForPaint(item));
    clickCentre(item);
    ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(menu); })) << "the menu did not close for " << title;
}

TEST(NoTrayHost, ARealStartShowsTheWindowAndSaysOnceWhatAddsATray) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ASSERT_FALSE(TrayHost::present());
    LaunchedApplication desktop({}, {{"XDG_CURRENT_DESKTOP", "GNOME"}});
    const std::string said = "To see its tray icon, install gnome-shell-extension-appindicator";
    ASSERT_TRUE(waitUntil([&] { return desktop.printed().find(said) != std::string::npos; }, 60))
        << desktop.printed();
    EXPECT_TRUE(waitUntil([&] {
        // The compositor says which client's window it shows.
        for (const auto& view : compositorViews()) {
            if (view.pid == desktop.child->pid() && view.role == "xdg_toplevel" && view.area.width > 100) return true;
        }
        if (onWayland()) return false;
        for (const auto& window : viewableWindowsOf(desktop.child->pid())) {
            if (!window.embedded && !window.overrideRedirect && window.width > 100) return true;
        }
        return false;
    }, 60)) << "the window is not shown";
    std::string printed = desktop.printed();
    EXPECT_EQ(printed.find(said), printed.rfind(said)) << printed;
    EXPECT_EQ(printed.find("-CRITICAL"), std::string::npos) << printed;
}

TEST(NoTrayHost, TheWindowCarriesTheTrayMenuUntilAHostAppears) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ASSERT_FALSE(TrayHost::present());

    TrayHarness tray;
    auto& home = tray.home;
    auto& shell = tray.shell;
    auto& events = tray.events;
    const int& quits = tray.quits;
    auto loaded = loadDesktopView(VELMORA_EXECUTABLE, events);
    DesktopView* view = loaded.get();
    shell.setView(std::move(loaded));

    // Launch as the application does it: icon, tray item, menu, then the window.
    ::testing::internal::CaptureStderr();
    shell.setApplicationIcon();
    shell.createStatusItem();
    ShellModel model{VelmoraState::off(), ClaudeZovovudState::on(), {}, {}};
    shell.render(model);
    QuietPage page;
    auto window = view->makeWebView(page, {home.path() + "/web", "", "velmoraZovovud", "https://velmora.test"});
    ASSERT_NE(window, nullptr);
    window->loadHTML("<p>Velmora</p>", "https://velmora.test/");
    window->show();

    // Nothing shows tray icons here: the window is up with the menu in its header bar.
    GtkWidget* button = headerBarMenuButton();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(button) && gtk_widget_get_mapped(button); }));
    std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("this desktop shows no tray icons"), std::string::npos) << told;
    EXPECT_EQ(told.find("this desktop shows no tray icons"), told.rfind("this desktop shows no tray icons")) << told;
    EXPECT_NE(told.find("StatusNotifier host"), std::string::npos) << told;

    // Its items are the tray's, from the same description, less the one that opens this window.
    GtkWidget* menu = GTK_WIDGET(gtk_menu_button_get_popup(GTK_MENU_BUTTON(button)));
    ASSERT_NE(menu, nullptr);
    SwitchMemory switches;
    std::vector<std::string> expected;
    for (const auto& item : trayMenuItems(model, {}, switches)) {
        if (!item.visible || item.action == MenuAction::openZovovud) continue;
        expected.push_back(item.kind == MenuItemDescription::Kind::separator ? "-" : item.title);
    }
    EXPECT_EQ(visibleTitles(menu), expected);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), "Quit Velmora Zovovud"), 1);

    // Open, looked at, and closed again.
    ASSERT_TRUE(waitForPaint(button));
    clickCentre(button);
    ASSERT_TRUE(iterateUntil([&] { return events.opened == 1 && gtk_widget_get_mapped(menu); }));
    ASSERT_TRUE(waitForPaint(menu));
    std::filesystem::create_directories(std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots");
    screenshot({button, menu}, std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots/window-header-bar-menu.png");
    pressKey("Escape");
    ASSERT_TRUE(iterateUntil([&] { return events.closed == 1; }));

    // Its items run: the switch, Settings and Quit.
    choose(button, "Use Velmora models in ChatGPT", events);
    ASSERT_TRUE(iterateUntil([&] { return !events.performed.empty(); }));
    EXPECT_EQ(events.performed.back(), MenuAction::toggleCodex);
    choose(button, "Settings", events);
    GtkWidget* settings = nullptr;
    EXPECT_TRUE(iterateUntil([&] {
        settings = windowTitled("Velmora Zovovud Settings");
        return settings && gtk_widget_get_visible(settings);
    }));
    gtk_widget_hide(settings);
    choose(button, "Quit Velmora Zovovud", events);
    EXPECT_TRUE(iterateUntil([&] { return quits == 1; }));

    // While a task from the phone runs, the menu says so first, with its Stop.
    int stops = 0;
    shell.setStopTasks([&] { ++stops; });
    shell.setRunningTasks(1);
    std::vector<std::string> running = visibleTitles(menu);
    ASSERT_GE(running.size(), 3u);
    EXPECT_EQ(running[0], "Running a task from your phone…");
    EXPECT_EQ(running[1], "Stop");
    EXPECT_EQ(running[2], "-");
    int opened = events.opened;
    ASSERT_TRUE(waitForPaint(button));
    clickCentre(button);
    ASSERT_TRUE(iterateUntil([&] { return events.opened == opened + 1 && gtk_widget_get_mapped(menu); }));
    xdotool({"mousemove", "5", "5"});
    ASSERT_TRUE(iterateUntil([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == nullptr; }));
    ASSERT_TRUE(waitForPaint(menu));
    screenshot({button, menu}, std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots/window-header-bar-menu-task.png");
    pressKey("Escape");
    ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(menu); }));
    choose(button, "Stop", events);
    EXPECT_TRUE(iterateUntil([&] { return stops == 1; }));
    EXPECT_EQ(events.performed.back(), MenuAction::stopTasks);
    shell.setRunningTasks(0);
    EXPECT_EQ(visibleTitles(menu), expected);

    // An XEmbed tray that comes takes the menu out of the window, and gives it back when it goes.
    if (!onWayland()) {
        TrayHost host;
        EXPECT_TRUE(iterateUntil([&] { return !gtk_widget_get_visible(button); })) << "the tray came";
    }
    EXPECT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(button); })) << "the tray went";

    // A StatusNotifier host that comes later gets the tray icon, and the window's menu goes.
    Watcher watcher;
    ASSERT_TRUE(iterateUntil([&] { return watcher.owned(); }));
    EXPECT_TRUE(iterateUntil([&] { return !watcher.item().first.empty(); })) << "the item did not register";
    EXPECT_TRUE(iterateUntil([&] { return !gtk_widget_get_visible(button); }));
    window.reset();
}

}  // namespace
}  // namespace velmora
