#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>

#include "support/gtk/DesktopSession.hpp"

namespace velmora::testing {

// A StatusNotifier watcher on the private session bus, as a desktop with a
// StatusNotifier host has: it records the items that register.
class Watcher {
public:
    Watcher() {
        static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
            <signal name="StatusNotifierHostRegistered"/>
            </interface></node>)XML";
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&Watcher::onCall, &Watcher::onGet, nullptr, {}};
        object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              +[](GDBusConnection*, const gchar*, gpointer self) {
                                                  static_cast<Watcher*>(self)->owned_ = true;
                                              },
                                              nullptr, this, nullptr);
    }
    ~Watcher() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(connection_, object_);
        g_dbus_node_info_unref(node_);
        g_object_unref(connection_);
    }
    bool owned() const { return owned_; }
    // Bus name and object path of the registered item.
    std::pair<std::string, std::string> item() const { return item_; }
    GDBusConnection* connection() const { return connection_; }

private:
    static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // The item names its object path, or its bus name with the standard path.
            static_cast<Watcher*>(self)->item_ = service[0] == '/' ? std::pair{std::string(sender), std::string(service)}
                                                                   : std::pair{std::string(service), std::string("/StatusNotifierItem")};
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                           gpointer) {
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    bool owned_ = false;
    std::pair<std::string, std::string> item_;
};

// A D-Bus call answered while this thread's main context runs (the item lives in this process).
inline GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
    GVariant* reply = nullptr;
    bool done = false;
    struct Pending {
        GVariant** reply;
        bool* done;
    } pending{&reply, &done};
    g_dbus_connection_call(connection, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer data) {
                               auto* p = static_cast<Pending*>(data);
                               *p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                               *p->done = true;
                           },
                           &pending);
    iterateUntil([&] { return done; });
    return reply;
}

}  // namespace velmora::testing
