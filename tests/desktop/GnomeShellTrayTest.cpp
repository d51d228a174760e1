#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>

#include "app/DesktopModule.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayShell.hpp"
#include "desktop/StatusNotifierWatcher.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"
#include "support/gtk/DesktopSession.hpp"
#include "TrayHarness.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

// Script evaluated in GNOME Shell (running in unsafe mode); its JSON result,
// empty when the shell is not there or the script failed.
std::string evaluate(GDBusConnection* bus, const std::string& script) {
    GVariant* reply = call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                           g_variant_new("(s)", script.c_str()));
    if (!reply) return "";
    gboolean ok = FALSE;
    const gchar* result = nullptr;
    g_variant_get(reply, "(b&s)", &ok, &result);
    std::string text = ok && result ? result : "";
    g_variant_unref(reply);
    return text;
}

// The AppIndicator extension's panel button for our item, as script.
const char* kOurButton =
    "Object.values(Main.panel.statusArea).find(b => b && b._indicator && b._indicator.id === 'velmora-zovovud')";

// GNOME Shell's own screenshot of its screen, cropped.
void shellScreenshot(GDBusConnection* bus, const std::string& crop, const std::string& path) {
    std::string whole = path + ".whole.png";
    GVariant* reply = call(bus, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                           "org.gnome.Shell.Screenshot", "Screenshot", g_variant_new("(bbs)", FALSE, FALSE, whole.c_str()));
    ASSERT_NE(reply, nullptr) << "GNOME Shell took no screenshot for " << path;
    g_variant_unref(reply);
    EXPECT_EQ(runProgram({"convert", whole, "-crop", crop, "+repage", path}), 0) << "convert could not crop " << whole;
    std::filesystem::remove(whole);
}

// Debian's default desktop: GNOME Shell on Wayland, whose tray host is the
// AppIndicator extension (tests/support/gnome-shell-session).
TEST(GnomeShellTray, TheExtensionShowsOurIconAndOurMenuInThePanel) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The session script has seen the shell answer before running us: a
    // shell that no longer does is a failure, not a reason to skip.
    ASSERT_EQ(evaluate(bus, "'up'"), "\"up\"") << "GNOME Shell does not answer on this session bus";

    TrayHarness tray;
    auto& shell = tray.shell;
    auto& events = tray.events;
    shell.setView(loadDesktopView(VELMORA_EXECUTABLE, events));
    shell.setApplicationIcon();
    shell.createStatusItem();
    shell.render({VelmoraState::on(), ClaudeZovovudState::off(), {}, {}});

    // Our item registers with the extension's watcher, and its button is in the panel.
    std::string button = std::string(kOurButton);
    ASSERT_TRUE(iterateUntil([&] { return evaluate(bus, "!!" + button + " && " + button + ".visible") == "true"; }, 60))
        << "no icon in the panel";
    // Our icon, not the extension's stand-in for one it cannot find.
    EXPECT_TRUE(iterateUntil([&] {
        return evaluate(bus, "(() => { const g = " + button + ".icon && " + button +
                                 ".icon.gicon; return !!g && g.to_string().includes('velmora-zovovud'); })()") == "true";
    }, 60)) << evaluate(bus, button + ".icon && " + button + ".icon.gicon ? " + button + ".icon.gicon.to_string() : 'none'");
    // Its menu, as GNOME Shell draws it from our exported one.
    ASSERT_TRUE(iterateUntil([&] {
        return evaluate(bus, button + ".menu._getMenuItems().some(i => i.label && i.label.text === 'Quit Velmora Zovovud')") ==
               "true";
    }, 60)) << evaluate(bus, button + ".menu._getMenuItems().map(i => i.label ? i.label.text : '-')");

    std::string folder = std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    shellScreenshot(bus, "700x60+900+0", folder + "/gnome-shell-tray.png");

    // Opening it in the panel reaches the application, and so does closing it.
    evaluate(bus, button + ".menu.open(false); 'ok'");
    EXPECT_TRUE(iterateUntil([&] { return events.opened >= 1; }, 60)) << "the opening did not reach us";
    ASSERT_TRUE(iterateUntil([&] { return evaluate(bus, button + ".menu.isOpen") == "true"; }, 60));
    // Its items are drawn once the shell has laid them out: wait for its next frame.
    ASSERT_TRUE(iterateUntil([&] {
        return evaluate(bus, button + ".menu.actor.get_transformed_size()[1] > 100") == "true";
    }, 60));
    evaluate(bus, "new Promise(r => global.stage.connect_after('after-paint', () => r())); 'ok'");
    shellScreenshot(bus, "700x600+900+0", folder + "/gnome-shell-tray-menu.png");
    evaluate(bus, button + ".menu.close(false); 'ok'");
    EXPECT_TRUE(iterateUntil([&] { return events.closed >= 1; }, 60)) << "the closing did not reach us";
    g_object_unref(bus);
}

}  // namespace
}  // namespace velmora
