// A stand-in for logind's sleep signals on a private bus.
//   fake_logind     (bus: DBUS_SYSTEM_BUS_ADDRESS)
// Owns org.freedesktop.login1 and serves org.freedesktop.login1.Manager at
// /org/freedesktop/login1 with the PreparingForSleep property. Prints "ready"
// once it owns the name and "watched" each time a client reads
// PreparingForSleep (a watcher does so after subscribing). SIGUSR1 emits
// PrepareForSleep(true) and prints "sleeping"; SIGUSR2 emits
// PrepareForSleep(false) and prints "awake". SIGTERM ends it.
// Inhibit(what, who, why, mode) answers, as logind does, with the write end
// of a pipe and prints "inhibit WHAT|WHO|WHY|MODE"; once every copy of that
// end is closed it prints "released".
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

const char* kInterface = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <property name="PreparingForSleep" type="b" access="read"/>
    <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)";

GDBusConnection* bus = nullptr;
bool preparing = false;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "PreparingForSleep") != 0) return nullptr;
    say("watched");
    return g_variant_new_boolean(preparing);
}

gboolean released(gint fd, GIOCondition, gpointer) {
    say("released");
    ::close(fd);
    return G_SOURCE_REMOVE;
}

void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(name, "Inhibit") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", name);
        return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
        return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    gchar* line = g_strdup_printf("inhibit %s|%s|%s|%s", what, who, why, mode);
    say(line);
    g_free(line);
    g_unix_fd_add(ends[0], G_IO_HUP, released, nullptr);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
}

gboolean emit(gpointer data) {
    preparing = GPOINTER_TO_INT(data) != 0;
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", preparing), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    say(preparing ? "sleeping" : "awake");
    return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) return 2;
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake_logind: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{method, getProperty, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "fake_logind: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGUSR1, emit, GINT_TO_POINTER(1));
    g_unix_signal_add(SIGUSR2, emit, GINT_TO_POINTER(0));
    g_unix_signal_add(SIGTERM, quit, loop);
    say("ready");
    g_main_loop_run(loop);
    return 0;
}
