// Stands in, on the session bus (DBUS_SESSION_BUS_ADDRESS), for what tells
// the desktop that a task runs: each argument names one to serve, and
// "ready" is printed once every name is owned. Runs until SIGTERM.
//   gnome-session  org.gnome.SessionManager: Inhibit prints
//                  "gnome-inhibit APP|FLAGS|REASON" and answers a cookie,
//                  Uninhibit prints "gnome-uninhibit COOKIE"
//   notifications  org.freedesktop.Notifications: Notify prints
//                  "notify ID|REPLACES|SUMMARY|BODY|ACTION,LABEL,…|TIMEOUT",
//                  CloseNotification prints "close ID" and emits
//                  NotificationClosed; SIGUSR1 emits ActionInvoked(ID, "stop")
//                  for the latest open notification offering "stop" and
//                  prints "invoked ID"
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const char* kSessionManager = R"XML(<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)XML";

const char* kNotifications = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

GDBusConnection* bus = nullptr;
int pending = 0;
guint32 nextCookie = 0;
guint32 nextId = 0;
// Open notifications: whether each offers "stop".
std::map<guint32, bool> open;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void method(GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
    std::string called(name);
    if (called == "Inhibit") {
        const gchar *app, *reason;
        guint32 xid, flags;
        g_variant_get(parameters, "(&su&su)", &app, &xid, &reason, &flags);
        say(std::string("gnome-inhibit ") + app + "|" + std::to_string(flags) + "|" + reason);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++nextCookie));
    } else if (called == "Uninhibit") {
        guint32 cookie;
        g_variant_get(parameters, "(u)", &cookie);
        say("gnome-uninhibit " + std::to_string(cookie));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (called == "Notify") {
        const gchar *app, *icon, *summary, *body;
        guint32 replaces;
        GVariantIter* actions;
        GVariant* hints;
        gint32 timeout;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        std::string listed;
        bool stop = false;
        const gchar* item;
        for (int i = 0; g_variant_iter_next(actions, "&s", &item); ++i) {
            if (!listed.empty()) listed += ",";
            listed += item;
            if (i % 2 == 0 && std::string(item) == "stop") stop = true;
        }
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        guint32 id = replaces != 0 && open.count(replaces) ? replaces : ++nextId;
        open[id] = stop;
        say("notify " + std::to_string(id) + "|" + std::to_string(replaces) + "|" + summary + "|" + body + "|" +
            listed + "|" + std::to_string(timeout));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (called == "CloseNotification") {
        guint32 id;
        g_variant_get(parameters, "(u)", &id);
        say("close " + std::to_string(id));
        if (open.erase(id)) {
            g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", id, 3u), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", name);
    }
}

const GDBusInterfaceVTable kTable{method, nullptr, nullptr, {}};

void serve(const char* xml, const char* path) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(bus, path, node->interfaces[0], &kTable, nullptr, nullptr, nullptr);
}

gboolean invokeStop(gpointer) {
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (!it->second) continue;
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", it->first, "stop"), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        say("invoked " + std::to_string(it->first));
        break;
    }
    return G_SOURCE_CONTINUE;
}

void acquired(GDBusConnection*, const char*, gpointer) {
    if (--pending == 0) say("ready");
}

void lost(GDBusConnection*, const char* name, gpointer) {
    std::fprintf(stderr, "fake_presence_services: lost %s\n", name);
    std::exit(2);
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 2;
    std::vector<const char*> names;
    for (int i = 1; i < argc; ++i) {
        std::string service = argv[i];
        if (service == "gnome-session") {
            serve(kSessionManager, "/org/gnome/SessionManager");
            names.push_back("org.gnome.SessionManager");
        } else if (service == "notifications") {
            serve(kNotifications, "/org/freedesktop/Notifications");
            names.push_back("org.freedesktop.Notifications");
        }
    }
    pending = static_cast<int>(names.size());
    for (const char* name : names) {
        g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, acquired, lost, nullptr, nullptr);
    }
    if (names.empty()) say("ready");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGUSR1, invokeStop, nullptr);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    std::_Exit(0);
}
