// Stands in for the desktop's services on a private session bus: each
// argument names one to serve, and "ready" is printed once every name is
// owned. Runs until SIGTERM.
//   a11y-on, a11y-off  org.a11y.Bus at /org/a11y/bus with org.a11y.Status IsEnabled
//   tray               org.kde.StatusNotifierWatcher with a host registered
//   secrets            the name org.freedesktop.secrets
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* kA11yInterface = R"XML(<node>
  <interface name="org.a11y.Bus"><method name="GetAddress"><arg type="s" direction="out"/></method></interface>
  <interface name="org.a11y.Status"><property name="IsEnabled" type="b" access="readwrite"/></interface>
</node>)XML";

const char* kWatcherInterface = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)XML";

bool a11yEnabled = false;
int pending = 0;

GVariant* property(GDBusConnection*, const char*, const char*, const char* interface, const char* name, GError**,
                   gpointer) {
    std::string wanted(name);
    if (wanted == "IsEnabled") return g_variant_new_boolean(a11yEnabled);
    if (wanted == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    (void)interface;
    return nullptr;
}

void method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "unix:path=/nonexistent"));
}

const GDBusInterfaceVTable kTable{method, property, nullptr, {}};

void serve(GDBusConnection* bus, const char* xml, const char* path) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface) {
        g_dbus_connection_register_object(bus, path, *interface, &kTable, nullptr, nullptr, nullptr);
    }
}

void acquired(GDBusConnection*, const char*, gpointer) {
    if (--pending == 0) {
        std::puts("ready");
        std::fflush(stdout);
    }
}

void lost(GDBusConnection*, const char* name, gpointer) {
    std::fprintf(stderr, "fake_session_services: lost %s\n", name);
    std::exit(2);
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 2;
    std::vector<const char*> names;
    for (int i = 1; i < argc; ++i) {
        std::string service = argv[i];
        if (service == "a11y-on" || service == "a11y-off") {
            a11yEnabled = service == "a11y-on";
            serve(bus, kA11yInterface, "/org/a11y/bus");
            names.push_back("org.a11y.Bus");
        } else if (service == "tray") {
            serve(bus, kWatcherInterface, "/StatusNotifierWatcher");
            names.push_back("org.kde.StatusNotifierWatcher");
        } else if (service == "secrets") {
            names.push_back("org.freedesktop.secrets");
        }
    }
    pending = static_cast<int>(names.size());
    for (const char* name : names) {
        g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, acquired, lost, nullptr, nullptr);
    }
    if (names.empty()) {
        std::puts("ready");
        std::fflush(stdout);
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    // The bus objects live as long as the process; nothing to tear down.
    std::_Exit(0);
}
