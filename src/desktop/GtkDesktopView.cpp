#include "desktop/GtkDesktopView.hpp"

#include "desktop/GtkPasswordDialog.hpp"
#include "desktop/GtkWebView.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace velmora {
namespace {

constexpr const char* kItemIndex = "velmora-item-index";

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

}  // namespace

GtkDesktopView::GtkDesktopView(DesktopViewEvents& events) : events_(events) {}

GtkDesktopView::~GtkDesktopView() {
    // Destroying an open menu unmaps it: a view that is going tells its
    // events nothing more.
    for (auto [signal, hook] : rootHooks_) g_signal_remove_emission_hook(signal, hook);
    if (menu_) g_signal_handlers_disconnect_by_data(menu_, this);
    for (const auto& item : items_) g_signal_handlers_disconnect_by_data(item.widget, this);
    if (exportedRoot_) g_object_unref(exportedRoot_);
    settings_.reset();
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    if (accelerators_) g_object_unref(accelerators_);
}

void GtkDesktopView::setApplicationIcon() { gtk_window_set_default_icon_name("velmora-zovovud"); }

void GtkDesktopView::createStatusItem() {
    if (indicator_) return;
    indicator_ = app_indicator_new("velmora-zovovud", "velmora-zovovud-symbolic",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Velmora Zovovud");
    app_indicator_set_icon_full(indicator_, "velmora-zovovud-symbolic", "Velmora Zovovud");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkDesktopView::buildMenu(const std::vector<MenuItemDescription>& items) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    gtk_widget_set_name(menu_, "velmora-tray-menu");
    accelerators_ = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu_), accelerators_);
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
            if (key) gtk_widget_add_accelerator(item.widget, "activate", accelerators_, key, modifiers, GTK_ACCEL_VISIBLE);
        }
        g_object_set_data(G_OBJECT(item.widget), kItemIndex, GSIZE_TO_POINTER(index));
        if (description.kind == K::action || description.kind == K::toggle) {
            g_signal_connect(item.widget, "activate", G_CALLBACK(onActivate), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item.widget);
        item.shown = description;
        items_.push_back(item);
        applyItem(items_.back(), description);
    }
    // The XEmbed fallback pops the GtkMenu up itself. "map", not "show": the
    // indicator shows the menu's widgets when it takes the menu, off screen.
    g_signal_connect(menu_, "map", G_CALLBACK(onMenuShow), this);
    g_signal_connect(menu_, "unmap", G_CALLBACK(onMenuHide), this);
    if (indicator_) {
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        watchExportedRoot();
    }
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

void GtkDesktopView::applyItem(Item& item, const MenuItemDescription& description) {
    GtkWidget* widget = item.widget;
    if (description.kind != MenuItemDescription::Kind::separator && description.title != item.shown.title) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), description.title.c_str());
    }
    if (description.kind == MenuItemDescription::Kind::toggle) {
        // Programmatic changes emit "toggled", never "activate": no action runs.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), description.active);
    }
    gtk_widget_set_sensitive(widget, description.sensitive);
    gtk_widget_set_visible(widget, description.visible);
    item.shown = description;
}

void GtkDesktopView::setMenu(const std::vector<MenuItemDescription>& items) {
    if (!menu_) return buildMenu(items);
    for (std::size_t index = 0; index < items.size() && index < items_.size(); ++index) {
        applyItem(items_[index], items[index]);
    }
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
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kItemIndex));
    if (index < view->items_.size()) view->events_.perform(view->items_[index].shown.action);
}

void GtkDesktopView::onMenuShow(GtkWidget*, gpointer self) {
    auto* view = static_cast<GtkDesktopView*>(self);
    if (view->menuOpen_) return;
    view->menuOpen_ = true;
    view->events_.menuWillOpen();
}

void GtkDesktopView::onMenuHide(GtkWidget*, gpointer self) {
    auto* view = static_cast<GtkDesktopView*>(self);
    if (!view->menuOpen_) return;
    view->menuOpen_ = false;
    view->events_.menuDidClose();
}

std::unique_ptr<WebView> GtkDesktopView::makeWebView(WebViewEvents& events, const WebViewSettings& settings) {
    return std::make_unique<GtkWebView>(events, settings, GtkWebViewOptions{webExtensionsDirectoryBesideModule(), {}, {}});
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
