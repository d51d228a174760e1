#include <sys/stat.h>

#include "platform/SessionBus.hpp"
#include "platform/linux/GioLibrary.hpp"

namespace velmora {
namespace {

class GioSessionBus final : public SessionBus {
public:
    explicit GioSessionBus(std::string address) : address_(std::move(address)) {}

    bool reachable() override {
        GDBusConnection* connection = connect();
        if (!connection) return false;
        release(connection);
        return true;
    }

    std::optional<bool> nameAvailable(const std::string& name, double timeoutSeconds) override {
        GDBusConnection* connection = connect();
        if (!connection) return std::nullopt;
        std::optional<bool> available;
        if (GVariant* owned = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                   timeoutSeconds)) {
            gboolean has = FALSE;
            g_variant_get(owned, "(b)", &has);
            g_variant_unref(owned);
            available = has != FALSE;
        }
        if (available == false) {
            if (GVariant* names = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                       G_VARIANT_TYPE("(as)"), timeoutSeconds)) {
                GVariantIter* iterator = nullptr;
                const char* each = nullptr;
                g_variant_get(names, "(as)", &iterator);
                while (g_variant_iter_loop(iterator, "&s", &each)) {
                    if (name == each) available = true;
                }
                g_variant_iter_free(iterator);
                g_variant_unref(names);
            }
        }
        release(connection);
        return available;
    }

    std::optional<bool> booleanProperty(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& property,
                                        double timeoutSeconds) override {
        GDBusConnection* connection = connect();
        if (!connection) return std::nullopt;
        std::optional<bool> result;
        if (GVariant* reply = call(connection, destination.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                   "Get", g_variant_new("(ss)", interface.c_str(), property.c_str()),
                                   G_VARIANT_TYPE("(v)"), timeoutSeconds)) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) result = g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
        }
        release(connection);
        return result;
    }

private:
    GDBusConnection* connect() const {
        const GioLibrary* gio = GioLibrary::get();
        if (!gio || address_.empty()) return nullptr;
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection =
            gio->dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
        g_clear_error(&error);
        return connection;
    }

    static void release(GDBusConnection* connection) {
        const GioLibrary* gio = GioLibrary::get();
        gio->dbus_connection_close_sync(connection, nullptr, nullptr);
        gio->object_unref(connection);
    }

    // Consumes a floating `parameters`; the reply or null.
    static GVariant* call(GDBusConnection* connection, const char* destination, const char* path,
                          const char* interface, const char* method, GVariant* parameters, const GVariantType* reply,
                          double timeoutSeconds) {
        GError* error = nullptr;
        int milliseconds = timeoutSeconds <= 0 ? 1 : static_cast<int>(timeoutSeconds * 1000);
        GVariant* result = GioLibrary::get()->dbus_connection_call_sync(
            connection, destination, path, interface, method, parameters, reply, G_DBUS_CALL_FLAGS_NONE,
            milliseconds, nullptr, &error);
        g_clear_error(&error);
        return result;
    }

    std::string address_;
};

}  // namespace

std::unique_ptr<SessionBus> makeSessionBus(std::optional<std::string> address,
                                           std::optional<std::string> runtimeDirectory) {
    std::string chosen;
    if (address && !address->empty()) {
        chosen = *address;
    } else if (runtimeDirectory && !runtimeDirectory->empty()) {
        std::string socket = *runtimeDirectory + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) chosen = "unix:path=" + socket;
    }
    return std::make_unique<GioSessionBus>(std::move(chosen));
}

}  // namespace velmora
