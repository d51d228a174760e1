#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/DesktopModule.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayMenu.hpp"
#include "app/TrayShell.hpp"
#include "support/gtk/DesktopSession.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"
#include "TrayHarness.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

// One tray host, one tray icon and one settings window for the whole suite,
// as in the application; each test draws the states it needs.
struct Desktop : TrayHarness {
    Desktop() {
        // ChatGPT is installed: its row shows the icon file its desktop entry names.
        writeFile(home.path() + "/applications/codex.desktop",
                  "[Desktop Entry]\nType=Application\nName=Codex\nExec=codex\nIcon=" + codexIcon() + "\n");
        applications.setLocation("com.openai.codex", home.path() + "/applications/codex.desktop");
        shell.setView(loadDesktopView(VELMORA_EXECUTABLE, events));
        shell.setApplicationIcon();
        shell.createStatusItem();
        shell.render({});
    }
    static std::string codexIcon() { return buildTreeIconFolder(VELMORA_EXECUTABLE) + "/hicolor/scalable/apps/codex-template.svg"; }
    std::string entry() const { return config() + "/autostart/velmora-zovovud.desktop"; }

    TrayHost host;
};

std::string screenshots() {
    std::string folder = std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

class DesktopShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        desktop = new Desktop;
        // Wayland has no XEmbed tray to embed it.
        if (onWayland()) return;
        ASSERT_TRUE(iterateUntil([] { return embeddedTrayIcon() != nullptr; })) << "the tray item did not appear";
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    static Desktop* desktop;
};
Desktop* DesktopShellTest::desktop = nullptr;

// What a menu item widget shows.
struct ShownItem {
    MenuItemDescription::Kind kind;
    std::string title;
    bool visible, sensitive, active;
    guint key;
    GdkModifierType modifiers;
};

std::vector<ShownItem> shownItems(GtkWidget* menu) {
    std::vector<ShownItem> shown;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = children; entry; entry = entry->next) {
        GtkWidget* widget = GTK_WIDGET(entry->data);
        using K = MenuItemDescription::Kind;
        ShownItem item{K::action, "", bool(gtk_widget_get_visible(widget)), bool(gtk_widget_get_sensitive(widget)),
                       false, 0, GdkModifierType(0)};
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            item.kind = K::separator;
        } else {
            item.title = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            if (GTK_IS_CHECK_MENU_ITEM(widget)) {
                item.kind = K::toggle;
                item.active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
            }
            GList* closures = gtk_widget_list_accel_closures(widget);
            for (GList* closure = closures; closure; closure = closure->next) {
                GtkAccelGroup* group = gtk_accel_group_from_accel_closure(static_cast<GClosure*>(closure->data));
                GtkAccelKey* key = gtk_accel_group_find(
                    group, [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; },
                    closure->data);
                if (key) {
                    item.key = key->accel_key;
                    item.modifiers = key->accel_mods;
                }
            }
            g_list_free(closures);
        }
        shown.push_back(item);
    }
    g_list_free(children);
    return shown;
}

// The real menu's widgets against the model's items for the state.
void expectMenuShows(const ShellModel& model, SwitchMemory switches) {
    auto expected = trayMenuItems(model, {}, switches);
    auto shown = shownItems(trayMenu());
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i) + " " + expected[i].title);
        if (expected[i].kind == MenuItemDescription::Kind::separator) {
            EXPECT_EQ(shown[i].kind, expected[i].kind);
            continue;
        }
        EXPECT_EQ(shown[i].visible, expected[i].visible);
        if (!expected[i].visible) continue;
        EXPECT_EQ(shown[i].kind == MenuItemDescription::Kind::toggle, expected[i].kind == MenuItemDescription::Kind::toggle);
        EXPECT_EQ(shown[i].title, expected[i].title);
        EXPECT_EQ(shown[i].sensitive, expected[i].sensitive);
        EXPECT_EQ(shown[i].active, expected[i].active);
    }
}

const std::string& titleAt(std::size_t index) {
    static std::vector<std::string> titles;
    titles.clear();
    for (const auto& item : shownItems(trayMenu())) titles.push_back(item.title);
    return titles.at(index);
}

TEST_F(DesktopShellTest, EveryStateOfBothRowsShowsInTheRealMenu) {
    const std::pair<VelmoraState, ClaudeZovovudState> states[] = {
        {VelmoraState::on(), ClaudeZovovudState::on()},
        {VelmoraState::working("Turning off…"), ClaudeZovovudState::working("Turning on…")},
        {VelmoraState::error("Couldn't switch. no network"), ClaudeZovovudState::error("Claude Zovovud is busy.")},
        {VelmoraState::checking(), ClaudeZovovudState::checking()},
        {VelmoraState::installing(), ClaudeZovovudState::managed()},
        {VelmoraState::notInstalled(), ClaudeZovovudState::notInstalled()},
        {VelmoraState::off(), ClaudeZovovudState::off()},
    };
    SwitchMemory switches;
    for (const auto& [codex, claude] : states) {
        ShellModel model{codex, claude, {}, {}};
        SwitchMemory before = switches;
        desktop->shell.render(model);
        trayMenuItems(model, {}, switches);
        expectMenuShows(model, before);
    }
    // The rows' icons: from the installed desktop entry, else the fallback.
    auto iconName = [](std::size_t index) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(trayMenu()));
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(g_list_nth_data(children, index)));
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_list_free(children);
        GIcon* icon = nullptr;
        if (image && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_GICON) {
            gtk_image_get_gicon(GTK_IMAGE(image), &icon, nullptr);
            if (icon && G_IS_THEMED_ICON(icon)) return std::string(g_themed_icon_get_names(G_THEMED_ICON(icon))[0]);
            if (icon && G_IS_FILE_ICON(icon)) {
                gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
                std::string text = path ? path : "";
                g_free(path);
                return text;
            }
        }
        const gchar* name = nullptr;
        if (image && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
            gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
        }
        return std::string(name ? name : "");
    };
    EXPECT_EQ(iconName(3), Desktop::codexIcon());  // the entry's Icon key
    EXPECT_EQ(iconName(7), "claude-code-template");
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "claude-code-template"));
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "velmora-zovovud-symbolic"));

    // The accelerators as the menu shows them.
    auto items = shownItems(trayMenu());
    EXPECT_EQ(items[13].title, "Settings");
    EXPECT_EQ(items[13].key, guint(GDK_KEY_comma));
    EXPECT_EQ(items[13].modifiers, GDK_CONTROL_MASK);
    EXPECT_EQ(items[15].title, "Quit Velmora Zovovud");
    EXPECT_EQ(items[15].key, guint(GDK_KEY_q));
    EXPECT_EQ(items[15].modifiers, GDK_CONTROL_MASK);
}

TEST_F(DesktopShellTest, ClickingTheTrayIconOpensTheMenuInOnOffAndError) {
    if (onWayland()) GTEST_SKIP() << "XEmbed tray icons do not exist on Wayland";
    struct Case {
        const char* name;
        ShellModel model;
        std::vector<std::pair<std::size_t, std::string>> reads;
        // Tasks from the phone running meanwhile.
        std::size_t running = 0;
    };
    const Case cases[] = {
        {"on", {VelmoraState::on(), ClaudeZovovudState::on(), {}, {}}, {{4, "Using Velmora models"}, {8, "Using Velmora models"}}},
        {"off", {VelmoraState::off(), ClaudeZovovudState::off(), {}, {}},
         {{4, "Use Velmora models in ChatGPT"}, {8, "Use Velmora models in Claude"}}},
        {"error", {VelmoraState::error("Couldn't check status."), ClaudeZovovudState::managed(), {}, {}},
         {{4, "Try again"}, {5, "Couldn't check status."}, {8, "Managed by your organisation"}}},
        {"running-tasks", {VelmoraState::on(), ClaudeZovovudState::on(), {}, {}},
         {{0, "Running 2 tasks from your phone…"}, {1, "Stop"}, {4, "Using Velmora models"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->shell.render(c.model);
        desktop->shell.setRunningTasks(c.running);
        int opened = desktop->events.opened, closed = desktop->events.closed;
        GtkWidget* icon = embeddedTrayIcon();
        ASSERT_NE(icon, nullptr);
        clickCentre(icon);
        ASSERT_TRUE(iterateUntil([&] { return trayMenu() && gtk_widget_get_mapped(trayMenu()); })) << "no menu";
        EXPECT_TRUE(iterateUntil([&] { return desktop->events.opened == opened + 1; }));
        for (const auto& [index, title] : c.reads) EXPECT_EQ(titleAt(index), title);
        // The pointer leaves the menu, so no item is highlighted in the picture.
        xdotool({"mousemove", "200", "700"});
        EXPECT_TRUE(iterateUntil([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(trayMenu())) == nullptr; }));
        ASSERT_TRUE(waitForPaint(trayMenu()));
        screenshot({trayMenu(), icon}, screenshots() + "/menu-" + c.name + ".png");
        pressKey("Escape");
        EXPECT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(trayMenu()); }));
        EXPECT_TRUE(iterateUntil([&] { return desktop->events.closed == closed + 1; }));
    }
    desktop->shell.setRunningTasks(0);
}

// At quit the view goes while its menu may be open: destroying the menu
// unmaps it, and that must reach nobody (the delegate behind the events may
// be gone already).
TEST_F(DesktopShellTest, AViewThatGoesWithItsMenuOpenTellsItsEventsNothingMore) {
    auto trayMenus = [] {
        std::vector<GtkWidget*> menus;
        for (GtkWidget* widget : toplevels()) {
            GtkWidget* child = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
            if (child && GTK_IS_MENU(child) && g_strcmp0(gtk_widget_get_name(child), "velmora-tray-menu") == 0) {
                menus.push_back(child);
            }
        }
        return menus;
    };
    auto before = trayMenus();
    CountingEvents events;
    auto view = loadDesktopView(VELMORA_EXECUTABLE, events);
    SwitchMemory switches;
    view->setMenu(trayMenuItems({}, {}, switches));
    GtkWidget* menu = nullptr;
    for (GtkWidget* candidate : trayMenus()) {
        if (std::find(before.begin(), before.end(), candidate) == before.end()) menu = candidate;
    }
    ASSERT_NE(menu, nullptr);
    GdkRectangle corner{10, 10, 1, 1};
    // A Wayland popup hangs from a window of its client: there is no root window to pop up on.
    GtkWidget* anchor = nullptr;
    if (onWayland()) {
        anchor = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(anchor), "Anchor");
        gtk_window_set_default_size(GTK_WINDOW(anchor), 200, 200);
        gtk_widget_show(anchor);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(anchor); }));
    }
    GdkWindow* at = anchor ? gtk_widget_get_window(anchor) : gdk_get_default_root_window();
    gtk_menu_popup_at_rect(GTK_MENU(menu), at, &corner, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(menu); })) << "no menu";
    EXPECT_EQ(events.opened, 1);
    view.reset();
    EXPECT_EQ(events.closed, 0);
    if (anchor) gtk_widget_destroy(anchor);
}

TEST_F(DesktopShellTest, TheSettingsWindowsSwitchWritesAndRemovesTheAutostartEntry) {
    desktop->shell.render({VelmoraState::on(), ClaudeZovovudState::off(), {}, {}});
    // "Settings" in the menu opens the window.
    GList* children = gtk_container_get_children(GTK_CONTAINER(trayMenu()));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 13)));
    g_list_free(children);
    GtkWidget* window = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        window = windowTitled("Velmora Zovovud Settings");
        return window && gtk_widget_get_mapped(window);
    }));
    GtkWidget* loginSwitch = findDescendant(window, GTK_TYPE_SWITCH);
    GtkWidget* updateButton = findDescendant(window, GTK_TYPE_BUTTON);
    ASSERT_TRUE(loginSwitch && updateButton);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(loginSwitch)), "Open at Login");
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(loginSwitch)));

    // The update button follows the update versions on every render.
    ShellModel model{VelmoraState::on(), ClaudeZovovudState::off(), {}, {}};
    for (auto [available, downloaded, title] : {std::tuple{"", "", "Check for Updates…"},
                                                std::tuple{"2.1.0", "", "Update to 2.1.0…"},
                                                std::tuple{"2.2.0", "2.1.0", "Restart to update to 2.1.0…"}}) {
        model.availableUpdateVersion = *available ? std::optional<std::string>(available) : std::nullopt;
        model.downloadedUpdateVersion = *downloaded ? std::optional<std::string>(downloaded) : std::nullopt;
        desktop->shell.render(model);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(updateButton)), title);
    }
    // What became of the last check shows under the button, and only then.
    auto shownLabels = [&] {
        std::vector<std::string> texts;
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
            if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
            if (GTK_IS_CONTAINER(widget)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                for (GList* child = children; child; child = child->next) walk(GTK_WIDGET(child->data));
                g_list_free(children);
            }
        };
        walk(window);
        return texts;
    };
    model = {VelmoraState::on(), ClaudeZovovudState::off(), {}, {}, "You're up to date."};
    desktop->shell.render(model);
    auto labels = shownLabels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "You're up to date."), 1);
    ASSERT_TRUE(waitForPaint(window));
    screenshot({window}, screenshots() + "/settings-window-up-to-date.png");
    model.updateStatus.clear();
    desktop->shell.render(model);
    labels = shownLabels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "You're up to date."), 0);

    clickCentre(loginSwitch);
    ASSERT_TRUE(iterateUntil([&] { return fileExists(desktop->entry()); })) << "no autostart entry";
    EXPECT_TRUE(iterateUntil([&] { return gtk_switch_get_active(GTK_SWITCH(loginSwitch)); }));
    ASSERT_TRUE(waitForPaint(window));
    screenshot({window}, screenshots() + "/settings-window.png");

    clickCentre(loginSwitch);
    EXPECT_TRUE(iterateUntil([&] { return !fileExists(desktop->entry()); })) << "the entry stayed";
    EXPECT_TRUE(iterateUntil([&] { return !gtk_switch_get_active(GTK_SWITCH(loginSwitch)); }));

    // A file where the autostart folder belongs: the change fails and says why.
    std::filesystem::remove_all(desktop->config() + "/autostart");
    writeFile(desktop->config() + "/autostart", "");
    clickCentre(loginSwitch);
    GtkWidget* alert = nullptr;
    ASSERT_TRUE(iterateUntil([&] {
        for (GtkWidget* widget : toplevels()) {
            if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget)) alert = widget;
        }
        return alert != nullptr;
    }));
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "Couldn’t change Open at Login");
    EXPECT_TRUE(secondary && *secondary);
    g_free(text);
    g_free(secondary);
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(loginSwitch)));
    gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    std::filesystem::remove(desktop->config() + "/autostart");
    gtk_widget_hide(window);
}

}  // namespace
}  // namespace velmora
