#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace velmora {

// GIO's D-Bus calls and GObject's reference counting, opened with dlopen on
// first use. Only what talks D-Bus (the screen lock, polkit, the accessibility
// bus, the sleep and connectivity signals, the desktop's proxy settings) needs them; linked, GIO alone adds
// about 1.5 ms to every start of the program, the credential helper's included.
#define VELMORA_GIO_FUNCTIONS(X)         \
    X(bus_get_sync)                      \
    X(cancellable_cancel)                \
    X(cancellable_new)                   \
    X(dbus_address_get_for_bus_sync)     \
    X(dbus_connection_call_sync)         \
    X(dbus_connection_call_with_unix_fd_list_sync) \
    X(dbus_connection_close_sync)        \
    X(dbus_connection_new_for_address_sync) \
    X(dbus_connection_signal_subscribe)  \
    X(dbus_connection_signal_unsubscribe) \
    X(dbus_error_get_remote_error)       \
    X(dbus_error_strip_remote_error)     \
    X(error_free)                        \
    X(io_error_quark)                    \
    X(object_ref)                        \
    X(object_unref)                      \
    X(proxy_resolver_get_default)        \
    X(proxy_resolver_lookup)             \
    X(strfreev)                          \
    X(unix_fd_list_get)

// The functions without their "g_" prefix (g_object_ref is also a macro).
struct GioLibrary {
#define VELMORA_GIO_MEMBER(name) decltype(&::g_##name) name = nullptr;
    VELMORA_GIO_FUNCTIONS(VELMORA_GIO_MEMBER)
#undef VELMORA_GIO_MEMBER

    // Null when libgio cannot be opened. Thread-safe; opened once, never closed.
    static const GioLibrary* get();
};

}  // namespace velmora
