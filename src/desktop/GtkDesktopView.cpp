#include "desktop/GtkDesktopView.hpp"

#include "desktop/GtkPasswordDialog.hpp"
#include "desktop/GtkWebView.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <X11/Xlib.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace velmora {
namespace {

constexpr const char* kItemIndex = "velmora-item-index";
constexpr const char* kItemMenu = "velmora-item-menu";

// The icon the desktop entry names (a theme name or a file), else the fallback name.
GtkWidget* iconImage(const std::string& entry, const std::string& fallback) {
    if (!entry.empty()) {
        GKeyFile* file = g_key_file_new();
        gchar* icon = nullptr;
        if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
            icon = g_key_file_get_locale_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, nullptr,
                                                nullptr);
        }
        g_key_file_free(file);
        GtkWidget* image = nullptr;
        if (icon && *icon) {
            GIcon* gicon = nullptr;
            if (g_path_is_absolute(icon)) {
                GFile* path = g_file_new_for_path(icon);
                gicon = g_file_icon_new(path);
                g_object_unref(path);
            } else {
                gicon = g_themed_icon_new(icon);
            }
            image = gtk_image_new_from_gicon(gicon, GTK_ICON_SIZE_LARGE_TOOLBAR);
            g_object_unref(gicon);
        }
        g_free(icon);
        if (image) return image;
    }
    if (fallback.empty()) return nullptr;
    return gtk_image_new_from_icon_name(fallback.c_str(), GTK_ICON_SIZE_LARGE_TOOLBAR);
}

constexpr const char* kFrozenByUnmap = "velmora-frozen-by-unmap";

// GDK freezes a toplevel's updates when it sees the window unmapped and
// thaws them when it sees it mapped, expecting its own show to have frozen
// them before the first map. An XEmbed tray icon (a GtkPlug) is mapped by the
// tray host instead, so GDK's thaw finds nothing frozen: a critical warning,
// and the first frame is not scheduled. Freezing once before such a map
// balances the thaw. Runs before GDK translates the event.
GdkFilterReturn balanceEmbeddedMap(GdkXEvent* event, GdkEvent*, gpointer) {
    auto* xevent = static_cast<XEvent*>(event);
    if (xevent->type != MapNotify && xevent->type != UnmapNotify) return GDK_FILTER_CONTINUE;
    Window xwindow = xevent->type == MapNotify ? xevent->xmap.window : xevent->xunmap.window;
    if (xevent->xany.window != xwindow) return GDK_FILTER_CONTINUE;  // a child's event seen by its parent
    GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xwindow);
    if (!window || gdk_window_get_window_type(window) != GDK_WINDOW_TOPLEVEL) return GDK_FILTER_CONTINUE;
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    if (!widget || !GTK_IS_PLUG(widget)) return GDK_FILTER_CONTINUE;
    if (xevent->type == UnmapNotify) {
        g_object_set_data(G_OBJECT(window), kFrozenByUnmap, GINT_TO_POINTER(1));
    } else {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (!g_object_get_data(G_OBJECT(window), kFrozenByUnmap)) gdk_window_freeze_toplevel_updates_libgtk_only(window);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_set_data(G_OBJECT(window), kFrozenByUnmap, nullptr);
    }
    return GDK_FILTER_CONTINUE;
}

bool onX11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

}  // namespace

GtkDesktopView::GtkDesktopView(DesktopViewEvents& events) : events_(events) {
    window_.inWindow = true;
    if (onX11()) gdk_window_add_filter(nullptr, balanceEmbeddedMap, nullptr);
}

GtkDesktopView::~GtkDesktopView() {
    // Destroying an open menu unmaps it: a view that is going tells its
    // events nothing more.
    for (auto [signal, hook] : rootHooks_) g_signal_remove_emission_hook(signal, hook);
    if (onX11()) gdk_window_remove_filter(nullptr, balanceEmbeddedMap, nullptr);
    disconnectMenu(tray_);
    disconnectMenu(window_);
    trayHost_.reset();
    if (windowMenuButton_) {
        g_object_remove_weak_pointer(G_OBJECT(windowMenuButton_), reinterpret_cast<gpointer*>(&windowMenuButton_));
        gtk_widget_destroy(windowMenuButton_);
    }
    if (exportedRoot_) g_object_unref(exportedRoot_);
    settings_.reset();
    if (indicator_) g_object_unref(indicator_);
    destroyMenu(tray_);
    destroyMenu(window_);
}

void GtkDesktopView::disconnectMenu(Menu& menu) {
    if (menu.widget) g_signal_handlers_disconnect_by_data(menu.widget, this);
    for (const auto& item : menu.items) g_signal_handlers_disconnect_by_data(item.widget, this);
}

void GtkDesktopView::destroyMenu(Menu& menu) {
    if (menu.widget) {
        gtk_widget_destroy(menu.widget);
        g_object_unref(menu.widget);
    }
    if (menu.accelerators) g_object_unref(menu.accelerators);
    menu = Menu{};
}

void GtkDesktopView::setApplicationIcon() { gtk_window_set_default_icon_name("velmora-zovovud"); }

void GtkDesktopView::createStatusItem() {
    if (indicator_) return;
    if (!onX11()) {
        // The indicator's fallback without a StatusNotifier host is an XEmbed
        // icon, which only an X display has: elsewhere (Wayland) it would make
        // a status icon with no tray (toolkit criticals) and show nothing.
        // Without a fallback the indicator waits for a host, and the window's
        // header bar carries the menu until one comes.
        auto* type = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        type->fallback = nullptr;
        g_type_class_unref(type);
    }
    indicator_ = app_indicator_new("velmora-zovovud", "velmora-zovovud-symbolic",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconThemeFolder_.empty()) app_indicator_set_icon_theme_path(indicator_, iconThemeFolder_.c_str());
    app_indicator_set_title(indicator_, "Velmora Zovovud");
    app_indicator_set_icon_full(indicator_, "velmora-zovovud-symbolic", "Velmora Zovovud");
    app_indicator_set_attention_icon_full(indicator_, "velmora-zovovud-attention", "A task from your phone is running");
    app_indicator_set_status(indicator_, attention_ ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    // The indicator registers with a host that appears later by itself; the
    // window's menu is there for as long as there is none.
    trayHost_ = std::make_unique<GtkTrayHostWatch>([this](bool present) { trayHostChanged(present); });
}

void GtkDesktopView::trayHostChanged(bool present) {
    if (windowMenuButton_) gtk_widget_set_visible(windowMenuButton_, !present);
    if (present || toldNoTrayHost_) return;
    toldNoTrayHost_ = true;
    const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
    bool gnome = desktop && g_strstr_len(desktop, -1, "GNOME");
    g_printerr("Velmora Zovovud: this desktop shows no tray icons, so its menu is in the window's header bar. %s\n",
               gnome ? "To see its tray icon, install gnome-shell-extension-appindicator and turn on its extension."
                     : "To see its tray icon, run a StatusNotifier host (a panel or tray that shows application "
                       "indicators).");
}

void GtkDesktopView::buildMenu(Menu& menu, const std::vector<MenuItemDescription>& items) {
    menu.widget = gtk_menu_new();
    g_object_ref_sink(menu.widget);
    gtk_widget_set_name(menu.widget, menu.inWindow ? "velmora-window-menu" : "velmora-tray-menu");
    menu.accelerators = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu.widget), menu.accelerators);
    for (std::size_t index = 0; index < items.size(); ++index) {
        const auto& description = items[index];
        Item item;
        using K = MenuItemDescription::Kind;
        switch (description.kind) {
            case K::separator: item.widget = gtk_separator_menu_item_new(); break;
            case K::toggle: item.widget = gtk_check_menu_item_new_with_label(description.title.c_str()); break;
            case K::status: item.widget = gtk_menu_item_new_with_label(description.title.c_str()); break;
            case K::action:
                if ((item.image = iconImage(description.icon, description.fallbackIcon))) {
                    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                    // DBusMenu exports an image menu item's icon; a box of widgets would be lost.
                    item.widget = gtk_image_menu_item_new_with_label(description.title.c_str());
                    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item.widget), item.image);
                    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item.widget), TRUE);
                    G_GNUC_END_IGNORE_DEPRECATIONS
                } else {
                    item.widget = gtk_menu_item_new_with_label(description.title.c_str());
                }
                break;
        }
        if (!description.accelerator.empty()) {
            guint key = 0;
            GdkModifierType modifiers{};
            gtk_accelerator_parse(description.accelerator.c_str(), &key, &modifiers);
            if (key) {
                gtk_widget_add_accelerator(item.widget, "activate", menu.accelerators, key, modifiers,
                                           GTK_ACCEL_VISIBLE);
            }
        }
        g_object_set_data(G_OBJECT(item.widget), kItemIndex, GSIZE_TO_POINTER(index));
        g_object_set_data(G_OBJECT(item.widget), kItemMenu, &menu);
        if (description.kind == K::action || description.kind == K::toggle) {
            g_signal_connect(item.widget, "activate", G_CALLBACK(onActivate), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.widget), item.widget);
        item.shown = description;
        menu.items.push_back(item);
        applyItem(menu, menu.items.back(), description);
    }
    // The XEmbed fallback and the header bar's button pop the GtkMenu up
    // themselves. "map", not "show": the indicator shows the menu's widgets
    // when it takes the menu, off screen.
    g_object_set_data(G_OBJECT(menu.widget), kItemMenu, &menu);
    g_signal_connect(menu.widget, "map", G_CALLBACK(onMenuShow), this);
    g_signal_connect(menu.widget, "unmap", G_CALLBACK(onMenuHide), this);
}

void GtkDesktopView::addWindowMenu(GtkWindow* window) {
    GtkWidget* bar = gtk_window_get_titlebar(window);
    if (windowMenuButton_ || !GTK_IS_HEADER_BAR(bar)) return;
    if (!window_.widget) buildMenu(window_, lastItems_);
    windowMenuButton_ = gtk_menu_button_new();
    gtk_widget_set_name(windowMenuButton_, "velmora-window-menu-button");
    gtk_button_set_image(GTK_BUTTON(windowMenuButton_),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(windowMenuButton_, "Velmora Zovovud");
    if (AtkObject* accessible = gtk_widget_get_accessible(windowMenuButton_)) {
        atk_object_set_name(accessible, "Velmora Zovovud menu");
    }
    // The menu hangs from the button's trailing edge, inside the window.
    gtk_widget_set_halign(window_.widget, GTK_ALIGN_END);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(windowMenuButton_), window_.widget);
    // Its shortcuts (Quit, Settings) work while the window has the focus.
    gtk_window_add_accel_group(window, window_.accelerators);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), windowMenuButton_);
    // The window destroys the button when it goes, whoever goes first.
    g_object_add_weak_pointer(G_OBJECT(windowMenuButton_), reinterpret_cast<gpointer*>(&windowMenuButton_));
    auto present = trayHost_ ? trayHost_->present() : std::optional<bool>(false);
    gtk_widget_set_visible(windowMenuButton_, present == false);
}

void GtkDesktopView::watchExportedRoot() {
    // Over DBusMenu the GtkMenu is never shown: the host tells the exported
    // root instead ("about-to-show", then the "opened" and "closed" events).
    // The toolkit bridge's own handlers may stop those emissions before a
    // handler of ours would run, so emission hooks watch them.
    DbusmenuServer* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &exportedRoot_, nullptr);
    g_object_unref(server);
    if (!exportedRoot_) return;
    for (const char* name : {DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, DBUSMENU_MENUITEM_SIGNAL_EVENT}) {
        guint signal = g_signal_lookup(name, DBUSMENU_TYPE_MENUITEM);
        if (signal) rootHooks_.emplace_back(signal, g_signal_add_emission_hook(signal, 0, onRootSignal, this, nullptr));
    }
}

gboolean GtkDesktopView::onRootSignal(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer self) {
    auto* view = static_cast<GtkDesktopView*>(self);
    if (count < 1 || g_value_get_object(&values[0]) != view->exportedRoot_) return TRUE;
    const char* name = g_signal_name(hint->signal_id);
    if (g_strcmp0(name, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW) == 0) {
        onMenuShow(nullptr, self);
    } else if (count >= 2 && G_VALUE_HOLDS_STRING(&values[1])) {
        const char* event = g_value_get_string(&values[1]);
        if (g_strcmp0(event, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) onMenuShow(nullptr, self);
        if (g_strcmp0(event, "closed") == 0) onMenuHide(nullptr, self);
    }
    return TRUE;
}

void GtkDesktopView::applyItem(const Menu& menu, Item& item, const MenuItemDescription& description) {
    GtkWidget* widget = item.widget;
    if (description.kind != MenuItemDescription::Kind::separator && description.title != item.shown.title) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), description.title.c_str());
    }
    if (description.kind == MenuItemDescription::Kind::toggle) {
        // Programmatic changes emit "toggled", never "activate": no action runs.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), description.active);
    }
    gtk_widget_set_sensitive(widget, description.sensitive);
    gtk_widget_set_visible(widget, description.visible &&
                                       !(menu.inWindow && description.action == MenuAction::openZovovud));
    item.shown = description;
}

void GtkDesktopView::setMenu(const std::vector<MenuItemDescription>& items) {
    lastItems_ = items;
    if (!tray_.widget) {
        buildMenu(tray_, items);
        if (indicator_) {
            app_indicator_set_menu(indicator_, GTK_MENU(tray_.widget));
            watchExportedRoot();
        }
        return;
    }
    for (Menu* menu : {&tray_, &window_}) {
        for (std::size_t index = 0; index < items.size() && index < menu->items.size(); ++index) {
            applyItem(*menu, menu->items[index], items[index]);
        }
    }
}

void GtkDesktopView::setAttention(bool attention) {
    attention_ = attention;
    if (!indicator_) return;
    app_indicator_set_attention_icon_full(indicator_, "velmora-zovovud-attention", "A task from your phone is running");
    app_indicator_set_status(indicator_, attention ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
}

void GtkDesktopView::updateSettings(const SettingsView& settings) {
    if (!settings_) settings_ = std::make_unique<GtkSettingsWindow>(events_);
    settings_->update(settings);
}

void GtkDesktopView::showSettings(const SettingsView& settings) {
    if (!settings_) settings_ = std::make_unique<GtkSettingsWindow>(events_);
    settings_->show(settings);
}

void GtkDesktopView::showAlert(const std::string& message, const std::string& informativeText) {
    GtkWindow* parent = settings_ && gtk_widget_get_visible(GTK_WIDGET(settings_->window())) ? settings_->window()
                                                                                              : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
    // Modal to the window, but the main loop keeps running: no nested loop.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkDesktopView::onActivate(GtkMenuItem* widget, gpointer self) {
    auto* view = static_cast<GtkDesktopView*>(self);
    auto* menu = static_cast<Menu*>(g_object_get_data(G_OBJECT(widget), kItemMenu));
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kItemIndex));
    if (menu && index < menu->items.size()) view->events_.perform(menu->items[index].shown.action);
}

void GtkDesktopView::onMenuShow(GtkWidget* widget, gpointer self) {
    auto* view = static_cast<GtkDesktopView*>(self);
    auto* menu = widget ? static_cast<Menu*>(g_object_get_data(G_OBJECT(widget), kItemMenu)) : &view->tray_;
    if (menu) view->menuShown(*menu);
}

void GtkDesktopView::onMenuHide(GtkWidget* widget, gpointer self) {
    auto* view = static_cast<GtkDesktopView*>(self);
    auto* menu = widget ? static_cast<Menu*>(g_object_get_data(G_OBJECT(widget), kItemMenu)) : &view->tray_;
    if (menu) view->menuHidden(*menu);
}

void GtkDesktopView::menuShown(Menu& menu) {
    if (menu.open) return;
    menu.open = true;
    events_.menuWillOpen();
}

void GtkDesktopView::menuHidden(Menu& menu) {
    if (!menu.open) return;
    menu.open = false;
    events_.menuDidClose();
}

std::unique_ptr<WebView> GtkDesktopView::makeWebView(WebViewEvents& events, const WebViewSettings& settings) {
    auto view = std::make_unique<GtkWebView>(events, settings, GtkWebViewOptions{webExtensionsDirectoryBesideModule(), {}, {}});
    addWindowMenu(view->window());
    return view;
}

void GtkDesktopView::askPassword(const std::string& reason,
                                 std::function<void(std::optional<SecretBuffer>)> completion) {
    GtkWindow* parent = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (gtk_window_is_active(GTK_WINDOW(item->data))) parent = GTK_WINDOW(item->data);
    }
    g_list_free(windows);
    GtkPasswordDialog::ask(parent, reason, std::move(completion));
}

Clipboard* GtkDesktopView::clipboard() {
    if (!clipboard_) clipboard_ = std::make_unique<GtkDesktopClipboard>();
    return clipboard_.get();
}

}  // namespace velmora
