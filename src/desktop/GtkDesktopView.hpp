#pragma once

// desktop/: the toolkit side of the tray and the windows, loaded at run time.
// How the folders fit together: docs/architecture.md.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/DesktopView.hpp"
#include "desktop/GtkDesktopClipboard.hpp"
#include "desktop/GtkSettingsWindow.hpp"
#include "desktop/GtkTrayHostWatch.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace velmora {

// The tray icon (Ayatana AppIndicator: a StatusNotifier item with a DBusMenu
// when the desktop has a host for them, an XEmbed icon with a GtkMenu
// otherwise), the settings window and alerts. Where the desktop shows no tray
// icons at all, the same menu sits in the web application window's header bar.
// Main thread only.
class GtkDesktopView final : public DesktopView {
public:
    explicit GtkDesktopView(DesktopViewEvents& events);
    ~GtkDesktopView() override;
    // A folder of icon themes beside the installed ones (the build tree's):
    // the tray host, another process, is told to look there too.
    void setIconThemeFolder(const std::string& folder) { iconThemeFolder_ = folder; }

    void setApplicationIcon() override;
    void createStatusItem() override;
    void setMenu(const std::vector<MenuItemDescription>& items) override;
    void setAttention(bool attention) override;
    void updateSettings(const SettingsView& settings) override;
    void showSettings(const SettingsView& settings) override;
    void showAlert(const std::string& message, const std::string& informativeText) override;
    std::unique_ptr<WebView> makeWebView(WebViewEvents& events, const WebViewSettings& settings) override;
    void askPassword(const std::string& reason,
                     std::function<void(std::optional<SecretBuffer>)> completion) override;
    Clipboard* clipboard() override;

private:
    struct Item {
        GtkWidget* widget = nullptr;
        GtkWidget* image = nullptr;
        MenuItemDescription shown;
    };
    // One GtkMenu built from the menu's items: the tray's, or the window's.
    struct Menu {
        GtkWidget* widget = nullptr;
        GtkAccelGroup* accelerators = nullptr;
        std::vector<Item> items;
        bool open = false;
        // The window's menu leaves out what only reopens the window.
        bool inWindow = false;
    };

    void buildMenu(Menu& menu, const std::vector<MenuItemDescription>& items);
    void applyItem(const Menu& menu, Item& item, const MenuItemDescription& description);
    void disconnectMenu(Menu& menu);
    void destroyMenu(Menu& menu);
    void addWindowMenu(GtkWindow* window);
    void trayHostChanged(bool present);
    static void onActivate(GtkMenuItem* widget, gpointer self);
    static void onMenuShow(GtkWidget*, gpointer self);
    static void onMenuHide(GtkWidget*, gpointer self);
    void menuShown(Menu& menu);
    void menuHidden(Menu& menu);
    void watchExportedRoot();
    static gboolean onRootSignal(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer self);

    DesktopViewEvents& events_;
    AppIndicator* indicator_ = nullptr;
    // A task from the phone runs: the indicator shows its attention icon.
    bool attention_ = false;
    Menu tray_;
    Menu window_;
    // The items as last drawn, for a window menu made after them.
    std::vector<MenuItemDescription> lastItems_;
    // The header bar's menu button; null until the window exists, and again
    // once the window destroyed it.
    GtkWidget* windowMenuButton_ = nullptr;
    std::unique_ptr<GtkTrayHostWatch> trayHost_;
    bool toldNoTrayHost_ = false;
    std::string iconThemeFolder_;
    std::unique_ptr<GtkSettingsWindow> settings_;
    // The root of the menu as DBusMenu exports it, and the hooks that see its
    // opening and closing.
    DbusmenuMenuitem* exportedRoot_ = nullptr;
    std::vector<std::pair<guint, gulong>> rootHooks_;
    std::unique_ptr<GtkDesktopClipboard> clipboard_;
};

}  // namespace velmora
