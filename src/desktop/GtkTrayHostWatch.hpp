#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>

namespace velmora {

// Whether the desktop shows tray icons: a StatusNotifier watcher with a
// registered host on the session bus, or (on X11) an XEmbed tray manager
// owning the system tray selection of the screen. Follows both as they come
// and go. Main thread only; never waits on the bus.
class GtkTrayHostWatch {
public:
    // `changed` gets the answer once it is known (the bus is asked
    // asynchronously) and again whenever it changes.
    explicit GtkTrayHostWatch(std::function<void(bool present)> changed);
    ~GtkTrayHostWatch();
    GtkTrayHostWatch(const GtkTrayHostWatch&) = delete;
    GtkTrayHostWatch& operator=(const GtkTrayHostWatch&) = delete;

    // Empty until the bus has answered.
    std::optional<bool> present() const;

private:
    static void onWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer self);
    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
    static void onHostSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant*, gpointer self);
    static void onHostProperty(GObject* source, GAsyncResult* result, gpointer self);
    static GdkFilterReturn onXEvent(GdkXEvent* event, GdkEvent*, gpointer self);
    // Looks for the tray manager again and watches the one found for its end.
    void findXEmbedManager();
    void askWatcher();
    void stopWatcherSignals();
    void report();

    std::function<void(bool)> changed_;
    guint nameWatch_ = 0;
    GDBusConnection* connection_ = nullptr;
    guint hostSignal_ = 0;
    GCancellable* cancellable_ = nullptr;
    // Whether the watcher answered, and what.
    bool watcherKnown_ = false;
    bool statusNotifierHost_ = false;
    bool xembedManager_ = false;
    // The X11 root window being watched for the tray selection's new owners; null elsewhere.
    GdkWindow* root_ = nullptr;
    unsigned long selection_ = 0;
    unsigned long managerAtom_ = 0;
    // The tray manager's window, watched for its destruction; 0 for none.
    unsigned long manager_ = 0;
    std::optional<bool> reported_;
};

}  // namespace velmora
