#include "desktop/GtkTrayHostWatch.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <string>

namespace velmora {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A host's answer arrives in milliseconds; a watcher that hangs counts as none.
constexpr int kWatcherTimeoutMs = 5000;

}  // namespace

GtkTrayHostWatch::GtkTrayHostWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        GdkScreen* screen = gdk_display_get_default_screen(display);
        std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
        selection_ = XInternAtom(xdisplay, name.c_str(), False);
        managerAtom_ = XInternAtom(xdisplay, "MANAGER", False);
        // A tray manager that takes the selection says so to the root window
        // with a MANAGER client message, sent for structure notification.
        root_ = GDK_WINDOW(g_object_ref(gdk_screen_get_root_window(screen)));
        gdk_window_set_events(root_, GdkEventMask(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
        // Every event: the manager's window is another client's, unknown to GDK.
        gdk_window_add_filter(nullptr, onXEvent, this);
        findXEmbedManager();
    }
    cancellable_ = g_cancellable_new();
    nameWatch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, onWatcherAppeared,
                                  onWatcherVanished, this, nullptr);
}

GtkTrayHostWatch::~GtkTrayHostWatch() {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    stopWatcherSignals();
    if (nameWatch_) g_bus_unwatch_name(nameWatch_);
    if (root_) {
        gdk_window_remove_filter(nullptr, onXEvent, this);
        g_object_unref(root_);
    }
}

std::optional<bool> GtkTrayHostWatch::present() const {
    if (xembedManager_) return true;
    if (!watcherKnown_) return std::nullopt;
    return statusNotifierHost_;
}

void GtkTrayHostWatch::findXEmbedManager() {
    if (!root_) return;
    GdkDisplay* display = gdk_window_get_display(root_);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    manager_ = XGetSelectionOwner(xdisplay, selection_);
    xembedManager_ = manager_ != None;
    if (!manager_) return;
    // The manager may be gone already: its window's error is expected then.
    gdk_x11_display_error_trap_push(display);
    XSelectInput(xdisplay, manager_, StructureNotifyMask);
    bool gone = gdk_x11_display_error_trap_pop(display) != 0;
    if (gone) {
        manager_ = 0;
        xembedManager_ = XGetSelectionOwner(xdisplay, selection_) != None;
    }
}

GdkFilterReturn GtkTrayHostWatch::onXEvent(GdkXEvent* event, GdkEvent*, gpointer self) {
    auto* watch = static_cast<GtkTrayHostWatch*>(self);
    auto* xevent = static_cast<XEvent*>(event);
    bool managerCame = xevent->type == ClientMessage && xevent->xclient.message_type == watch->managerAtom_ &&
                       static_cast<unsigned long>(xevent->xclient.data.l[1]) == watch->selection_;
    bool managerWent = xevent->type == DestroyNotify && watch->manager_ && xevent->xdestroywindow.window == watch->manager_;
    if (managerCame || managerWent) {
        watch->findXEmbedManager();
        watch->report();
    }
    return GDK_FILTER_CONTINUE;
}

void GtkTrayHostWatch::onWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                         gpointer self) {
    auto* watch = static_cast<GtkTrayHostWatch*>(self);
    watch->stopWatcherSignals();
    watch->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    // A host that registers (or goes) later changes the property; the
    // watcher announces the first, and a property change covers both.
    watch->hostSignal_ = g_dbus_connection_signal_subscribe(connection, owner, nullptr, nullptr, kWatcherPath, nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, onHostSignal, watch, nullptr);
    watch->askWatcher();
}

void GtkTrayHostWatch::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* watch = static_cast<GtkTrayHostWatch*>(self);
    watch->stopWatcherSignals();
    watch->watcherKnown_ = true;
    watch->statusNotifierHost_ = false;
    // No bus at all also ends here.
    watch->report();
}

void GtkTrayHostWatch::onHostSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                    GVariant*, gpointer self) {
    if (g_str_has_prefix(signal, "StatusNotifierHost") || g_strcmp0(signal, "PropertiesChanged") == 0) {
        static_cast<GtkTrayHostWatch*>(self)->askWatcher();
    }
}

void GtkTrayHostWatch::askWatcher() {
    if (!connection_) return;
    g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs, cancellable_,
                           onHostProperty, this);
}

void GtkTrayHostWatch::onHostProperty(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // The watch is gone.
        g_error_free(error);
        return;
    }
    if (error) g_error_free(error);
    auto* watch = static_cast<GtkTrayHostWatch*>(self);
    bool host = false;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    watch->watcherKnown_ = true;
    watch->statusNotifierHost_ = host;
    watch->report();
}

void GtkTrayHostWatch::stopWatcherSignals() {
    if (connection_) {
        if (hostSignal_) g_dbus_connection_signal_unsubscribe(connection_, hostSignal_);
        g_object_unref(connection_);
    }
    connection_ = nullptr;
    hostSignal_ = 0;
}

void GtkTrayHostWatch::report() {
    auto now = present();
    if (!now || now == reported_) return;
    reported_ = now;
    if (changed_) changed_(*now);
}

}  // namespace velmora
