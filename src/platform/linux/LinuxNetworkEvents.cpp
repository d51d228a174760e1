#include "platform/linux/LinuxNetworkEvents.hpp"

#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/GioLibrary.hpp"
#include "platform/linux/RouteMessages.hpp"

namespace velmora {

// Shared by the object and its thread; the thread holds it to the end.
struct LinuxNetworkEvents::Watcher {
    explicit Watcher(std::shared_ptr<NetworkEvents::Hub> hub) : hub(std::move(hub)) {}
    ~Watcher() {
        if (stopFd >= 0) ::close(stopFd);
    }
    void publish(NetworkEvent event) { hub->publish(event); }

    std::shared_ptr<NetworkEvents::Hub> hub;
    int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Set once the thread has its cancellable; the destructor cancels a bus connection being made.
    std::mutex mutex;
    GCancellable* cancellable = nullptr;
    bool stopped = false;
    // Thread only: NetworkManager's last state.
    guint32 networkManagerState = 0;
};

namespace {

constexpr guint32 kNetworkManagerConnectedGlobal = 70;
constexpr std::size_t kDatagramBytes = 64 * 1024;

using Watcher = LinuxNetworkEvents::Watcher;

struct RouteWatch {
    Watcher* watcher = nullptr;
    int fd = -1;
    LinkStates links;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kDatagramBytes);
};

// A NETLINK_ROUTE socket on the link, address and route groups, with a dump
// of the links asked for so that a link coming up can be told from one that
// was up all along. -1 when the kernel refuses.
int openRouteSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Without the dump every running link counts as new the first time it is seen.
    (void)::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    return fd;
}

gboolean routeReadable(gint fd, GIOCondition, gpointer data) {
    auto* watch = static_cast<RouteWatch*>(data);
    bool mayBeBack = false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd, watch->buffer.data(), watch->buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Messages were lost: whatever they said may have been the network coming back.
            if (errno == ENOBUFS) mayBeBack = true;
            break;
        }
        // Only the kernel speaks here; a datagram cut short is not read at all.
        if (from.nl_pid != 0 || static_cast<std::size_t>(n) > watch->buffer.size()) continue;
        mayBeBack |= routeMessagesSayNetworkMayBeBack(watch->buffer.data(), static_cast<std::size_t>(n), watch->links);
    }
    if (mayBeBack) watch->watcher->publish(NetworkEvent::networkMayBeBack);
    return G_SOURCE_CONTINUE;
}

gboolean stopRequested(gint, GIOCondition, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    static_cast<Watcher*>(data)->publish(sleeping ? NetworkEvent::willSleep : NetworkEvent::didWake);
}

void networkManagerStateChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) return;
    auto* watcher = static_cast<Watcher*>(data);
    guint32 state = 0;
    g_variant_get(parameters, "(u)", &state);
    bool connected = state == kNetworkManagerConnectedGlobal && watcher->networkManagerState != kNetworkManagerConnectedGlobal;
    watcher->networkManagerState = state;
    if (connected) watcher->publish(NetworkEvent::networkMayBeBack);
}

// The system bus with the two signals subscribed; null without GIO or a bus.
GDBusConnection* watchSystemBus(const GioLibrary& gio, Watcher& watcher, GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* address = gio.dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    // A private connection: the shared one would end the process when the bus goes away.
    GDBusConnection* connection = gio.dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
    if (!connection) {
        g_clear_error(&error);
        return nullptr;
    }
    gio.dbus_connection_signal_subscribe(connection, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         prepareForSleep, &watcher, nullptr);
    gio.dbus_connection_signal_subscribe(connection, "org.freedesktop.NetworkManager", "org.freedesktop.NetworkManager",
                                         "StateChanged", "/org/freedesktop/NetworkManager", nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, networkManagerStateChanged, &watcher, nullptr);
    // A sleep already under way when watching starts; the answer comes after
    // the subscriptions are in place on the bus. No logind: no answer, nothing to do.
    GVariant* reply = gio.dbus_connection_call_sync(
        connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.login1.Manager", "PreparingForSleep"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, &error);
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value)) {
            watcher.publish(NetworkEvent::willSleep);
        }
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    return connection;
}

void watch(std::shared_ptr<Watcher> watcher) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    GSource* stop = g_unix_fd_source_new(watcher->stopFd, G_IO_IN);
    g_source_set_callback(stop, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(stopRequested)), loop, nullptr);
    g_source_attach(stop, context);

    RouteWatch routes;
    routes.watcher = watcher.get();
    routes.fd = openRouteSocket();
    GSource* routeSource = nullptr;
    if (routes.fd >= 0) {
        routeSource = g_unix_fd_source_new(routes.fd, G_IO_IN);
        g_source_set_callback(routeSource, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(routeReadable)),
                              &routes, nullptr);
        g_source_attach(routeSource, context);
    }

    const GioLibrary* gio = GioLibrary::get();
    GDBusConnection* bus = nullptr;
    GCancellable* cancellable = gio ? gio->cancellable_new() : nullptr;
    bool stopped = false;
    {
        std::lock_guard lock(watcher->mutex);
        watcher->cancellable = cancellable;
        stopped = watcher->stopped;
    }
    if (gio && !stopped) bus = watchSystemBus(*gio, *watcher, cancellable);

    g_main_loop_run(loop);

    {
        std::lock_guard lock(watcher->mutex);
        watcher->cancellable = nullptr;
    }
    if (bus) gio->object_unref(bus);
    if (cancellable) gio->object_unref(cancellable);
    if (routeSource) {
        g_source_destroy(routeSource);
        g_source_unref(routeSource);
    }
    if (routes.fd >= 0) ::close(routes.fd);
    g_source_destroy(stop);
    g_source_unref(stop);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace

void LinuxNetworkEvents::startWatching() {
    std::call_once(started_, [this] {
        watcher_ = std::make_shared<Watcher>(hub());
        if (watcher_->stopFd < 0) return;
        try {
            std::thread(watch, watcher_).detach();
        } catch (const std::system_error&) {
            // No thread: nothing is watched, connections keep their back-off.
        }
    });
}

LinuxNetworkEvents::~LinuxNetworkEvents() {
    hub()->close();
    if (!watcher_) return;
    std::lock_guard lock(watcher_->mutex);
    watcher_->stopped = true;
    if (watcher_->cancellable) GioLibrary::get()->cancellable_cancel(watcher_->cancellable);
    std::uint64_t one = 1;
    (void)::write(watcher_->stopFd, &one, sizeof one);
}

}  // namespace velmora
