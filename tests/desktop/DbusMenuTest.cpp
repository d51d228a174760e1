#include <gtest/gtest.h>

#include <gio/gio.h>

#include <map>

#include "app/DesktopModule.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayShell.hpp"
#include "desktop/StatusNotifierWatcher.hpp"
#include "support/gtk/DesktopSession.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"
#include "TrayHarness.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

std::string itemProperty(const Watcher& watcher, const char* property, const char* type) {
    auto [name, path] = watcher.item();
    GVariant* reply = call(watcher.connection(), name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!reply) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE(type)) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// One exported menu item: its id and the properties a host reads.
struct ExportedItem {
    int id = 0;
    std::string label, type, shortcut;
    bool enabled = true, visible = true;
    int toggleState = -1;
};

std::vector<ExportedItem> exportedItems(GDBusConnection* connection, const std::string& name, const std::string& menu) {
    std::vector<ExportedItem> items;
    GVariant* reply = call(connection, name, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        ExportedItem item;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &item.id, &properties, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        const gchar* text = nullptr;
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) item.label = text;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text)) item.type = text;
        // Absent means the default: enabled, visible, no toggle.
        gboolean flag = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) item.enabled = flag;
        if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) item.visible = flag;
        gint32 state = -1;
        if (g_variant_dict_lookup(&dict, "toggle-state", "i", &state)) item.toggleState = state;
        if (GVariant* shortcut = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
            gchar* printed = g_variant_print(shortcut, FALSE);
            item.shortcut = printed;
            g_free(printed);
            g_variant_unref(shortcut);
        }
        g_variant_dict_clear(&dict);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
        items.push_back(item);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

TEST(DbusMenu, WithAStatusNotifierHostTheMenuIsExportedAndItsOpeningReachesTheApplication) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Watcher watcher;
    ASSERT_TRUE(iterateUntil([&] { return watcher.owned(); }));

    {
        TrayHarness tray;
        auto& shell = tray.shell;
        auto& events = tray.events;
        auto& applications = tray.applications;
        shell.setView(loadDesktopView(VELMORA_EXECUTABLE, events));
        shell.createStatusItem();
        shell.render({VelmoraState::error("Couldn't check status."), ClaudeZovovudState::on(), {}, {}});
        ASSERT_TRUE(iterateUntil([&] { return !watcher.item().first.empty(); })) << "the item did not register";

        EXPECT_EQ(itemProperty(watcher, "Title", "s"), "Velmora Zovovud");
        EXPECT_EQ(itemProperty(watcher, "IconName", "s"), "velmora-zovovud-symbolic");
        std::string menu = itemProperty(watcher, "Menu", "o");
        ASSERT_FALSE(menu.empty());

        auto items = exportedItems(watcher.connection(), watcher.item().first, menu);
        ASSERT_EQ(items.size(), 16u);
        std::vector<std::tuple<std::string, bool, bool, int>> read;
        for (const auto& item : items) read.emplace_back(item.type == "separator" ? "-" : item.label, item.visible, item.enabled, item.toggleState);
        decltype(read) expected = {
            {"", false, false, -1},
            {"Stop", false, false, -1},
            {"-", false, true, -1},
            {"ChatGPT", true, false, -1},
            {"Try again", true, false, -1},
            {"Couldn't check status.", true, false, -1},
            {"Use Velmora models in ChatGPT", true, true, 0},
            {"Claude", true, true, -1},
            {"Using Velmora models", true, false, -1},
            {"", false, false, -1},
            {"Use Velmora models in Claude", true, true, 1},
            {"-", true, true, -1},
            {"Open Velmora Zovovud", true, true, -1},
            {"Settings", true, true, -1},
            {"-", true, true, -1},
            {"Quit Velmora Zovovud", true, true, -1},
        };
        EXPECT_EQ(read, expected);
        EXPECT_EQ(items[13].shortcut, "[['Control', 'comma']]");
        EXPECT_EQ(items[15].shortcut, "[['Control', 'q']]");

        // Taking the menu is not opening it; the host opens it, then closes it.
        EXPECT_EQ(events.opened, 0);
        GVariant* reply = call(watcher.connection(), watcher.item().first, menu, "com.canonical.dbusmenu", "AboutToShow",
                               g_variant_new("(i)", 0));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
        EXPECT_TRUE(iterateUntil([&] { return events.opened == 1; }));
        reply = call(watcher.connection(), watcher.item().first, menu, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", 0, "closed", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        EXPECT_TRUE(iterateUntil([&] { return events.closed == 1; }));

        // Choosing "Open Velmora Zovovud" over the bus runs its action.
        reply = call(watcher.connection(), watcher.item().first, menu, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", items[12].id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        EXPECT_TRUE(iterateUntil([&] { return !applications.events().empty(); }));
        EXPECT_EQ(applications.events(), std::vector<std::string>{"url https://velmora.test"});

        // While a task from the phone runs the item asks for attention, and
        // its menu says so with a Stop that reaches the application.
        EXPECT_EQ(itemProperty(watcher, "Status", "s"), "Active");
        int stops = 0;
        shell.setStopTasks([&] { ++stops; });
        shell.setRunningTasks(1);
        EXPECT_TRUE(iterateUntil([&] { return itemProperty(watcher, "Status", "s") == "NeedsAttention"; }));
        EXPECT_EQ(itemProperty(watcher, "AttentionIconName", "s"), "velmora-zovovud-attention");
        EXPECT_TRUE(iterateUntil([&] {
            auto shown = exportedItems(watcher.connection(), watcher.item().first, menu);
            return shown.size() == 16 && shown[0].label == "Running a task from your phone…" && shown[0].visible &&
                   shown[1].label == "Stop" && shown[1].visible && shown[1].enabled;
        }));
        reply = call(watcher.connection(), watcher.item().first, menu, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", items[1].id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        EXPECT_TRUE(iterateUntil([&] { return stops == 1; }));
        shell.setRunningTasks(0);
        EXPECT_TRUE(iterateUntil([&] { return itemProperty(watcher, "Status", "s") == "Active"; }));
    }
    // With the shell gone the item leaves the bus (a later one may take its path).
    EXPECT_TRUE(iterateUntil([&] {
        GVariant* reply = call(watcher.connection(), watcher.item().first, watcher.item().second,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
        if (reply) g_variant_unref(reply);
        return reply == nullptr;
    }));
}

}  // namespace
}  // namespace velmora
