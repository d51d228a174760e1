#include "platform/linux/GioPresence.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/linux/GioLibrary.hpp"

namespace velmora {
namespace {

// Every reply is waited for this long at most, on the presence's own thread.
constexpr int kCallTimeoutMs = 3000;
constexpr const char* kApplicationId = "velmora-zovovud";
constexpr const char* kApplicationName = "Velmora Zovovud";
// GNOME's session manager: inhibit suspending (4) and the session being marked idle (8).
constexpr guint32 kGnomeSuspendAndIdle = 4 | 8;

std::string systemBusAddress(const PresenceBuses& buses) {
    if (buses.systemAddress && !buses.systemAddress->empty()) return *buses.systemAddress;
    return "unix:path=/run/dbus/system_bus_socket";
}

std::string sessionBusAddress(const PresenceBuses& buses) {
    if (buses.sessionAddress && !buses.sessionAddress->empty()) return *buses.sessionAddress;
    if (buses.runtimeDirectory && !buses.runtimeDirectory->empty()) {
        std::string socket = *buses.runtimeDirectory + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
    }
    return {};
}

// A thread with a GLib main context of its own: the presence's D-Bus calls
// run there one after another, and the signals it subscribes to arrive
// there. It holds itself until it is told to quit.
class BusThread : public std::enable_shared_from_this<BusThread> {
public:
    static std::shared_ptr<BusThread> start() {
        std::shared_ptr<BusThread> worker(new BusThread());
        try {
            std::thread([worker] { worker->run(); }).detach();
        } catch (const std::system_error&) {
            return nullptr;
        }
        return worker;
    }
    ~BusThread() {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void post(std::function<void()> work) {
        auto* job = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    // Ends the thread after the work posted before.
    void quit() {
        post([loop = loop_] { g_main_loop_quit(loop); });
    }

private:
    BusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
    void run() {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
};

// A private connection to the bus at `address` (the shared one would end the
// process when the bus goes away); null without one.
GDBusConnection* connect(const GioLibrary& gio, const std::string& address) {
    if (address.empty()) return nullptr;
    GError* error = nullptr;
    GDBusConnection* connection = gio.dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return connection;
}

// The reply, or null (the error dropped); `parameters` is consumed.
GVariant* call(const GioLibrary& gio, GDBusConnection* connection, const char* destination, const char* path,
               const char* interface, const char* method, GVariant* parameters, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = gio.dbus_connection_call_sync(
        connection, destination, path, interface, method, parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// Lives on the bus thread, and only there once made.
struct InhibitorState {
    const GioLibrary* gio = nullptr;
    std::string systemAddress;
    std::string sessionAddress;
    GDBusConnection* session = nullptr;
    bool held = false;
    int fd = -1;
    guint32 cookie = 0;

    void inhibit(const std::string& reason) {
        if (held || !gio) return;
        held = true;
        if (GDBusConnection* system = connect(*gio, systemAddress)) {
            GError* error = nullptr;
            GUnixFDList* fds = nullptr;
            GVariant* reply = gio->dbus_connection_call_with_unix_fd_list_sync(
                system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "Inhibit", g_variant_new("(ssss)", "sleep:idle", kApplicationName, reason.c_str(), "block"),
                G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds, nullptr,
                &error);
            g_clear_error(&error);
            if (reply && fds) {
                gint32 index = -1;
                g_variant_get(reply, "(h)", &index);
                fd = gio->unix_fd_list_get(fds, index, nullptr);
            }
            if (fds) gio->object_unref(fds);
            if (reply) g_variant_unref(reply);
            // The descriptor holds the inhibitor, not the connection.
            gio->object_unref(system);
        }
        if (!session) session = connect(*gio, sessionAddress);
        if (session) {
            GVariant* reply = call(*gio, session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                   "org.gnome.SessionManager", "Inhibit",
                                   g_variant_new("(susu)", kApplicationId, 0u, reason.c_str(), kGnomeSuspendAndIdle),
                                   "(u)");
            if (reply) {
                g_variant_get(reply, "(u)", &cookie);
                g_variant_unref(reply);
            }
        }
    }

    void release() {
        if (!held) return;
        held = false;
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (cookie != 0 && session) {
            GVariant* reply = call(*gio, session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                   "org.gnome.SessionManager", "Uninhibit", g_variant_new("(u)", cookie), nullptr);
            if (reply) {
                g_variant_unref(reply);
            } else {
                // The session manager lets go of what a closed connection held.
                gio->object_unref(session);
                session = nullptr;
            }
        }
        cookie = 0;
    }

    void shutdown() {
        release();
        if (session) gio->object_unref(session);
        session = nullptr;
    }
};

class LinuxSleepInhibitor : public SleepInhibitor {
public:
    explicit LinuxSleepInhibitor(const PresenceBuses& buses) : thread_(BusThread::start()) {
        state_->systemAddress = systemBusAddress(buses);
        state_->sessionAddress = sessionBusAddress(buses);
        if (thread_) {
            thread_->post([state = state_] { state->gio = GioLibrary::get(); });
        }
    }
    ~LinuxSleepInhibitor() override {
        if (!thread_) return;
        thread_->post([state = state_] { state->shutdown(); });
        thread_->quit();
    }

    void inhibit(const std::string& reason) override {
        if (thread_) thread_->post([state = state_, reason] { state->inhibit(reason); });
    }
    void release() override {
        if (thread_) thread_->post([state = state_] { state->release(); });
    }

private:
    std::shared_ptr<InhibitorState> state_ = std::make_shared<InhibitorState>();
    std::shared_ptr<BusThread> thread_;
};

// Lives on the bus thread, and only there once made; the handler is set from elsewhere.
struct NotificationState {
    const GioLibrary* gio = nullptr;
    std::string address;
    GDBusConnection* bus = nullptr;
    guint subscriptions[2] = {0, 0};
    std::map<std::uint64_t, guint32> shown;
    std::map<guint32, std::uint64_t> keys;
    std::set<std::uint64_t> resident;
    std::set<std::uint64_t> dismissed;

    std::mutex handlerMutex;
    DesktopNotifications::ActionHandler handler;

    static void actionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        auto* state = static_cast<NotificationState*>(data);
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto found = state->keys.find(id);
        if (found == state->keys.end()) return;
        DesktopNotifications::ActionHandler handler;
        {
            std::lock_guard guard(state->handlerMutex);
            handler = state->handler;
        }
        if (handler) handler(found->second, action ? action : "");
    }

    static void notificationClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        auto* state = static_cast<NotificationState*>(data);
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        auto found = state->keys.find(id);
        if (found == state->keys.end()) return;
        std::uint64_t key = found->second;
        state->keys.erase(found);
        state->shown.erase(key);
        state->resident.erase(key);
        // 2: dismissed by the member, who is not shown the same task again.
        if (reason == 2) state->dismissed.insert(key);
    }

    // The connection, made and subscribed on first use; null without a bus.
    GDBusConnection* connection() {
        if (bus || !gio) return bus;
        bus = connect(*gio, address);
        if (!bus) return nullptr;
        // Unsubscribed by `shutdown`, on this thread, before the state can go.
        subscriptions[0] = gio->dbus_connection_signal_subscribe(bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                                              "ActionInvoked", "/org/freedesktop/Notifications", nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, actionInvoked, this, nullptr);
        subscriptions[1] = gio->dbus_connection_signal_subscribe(bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                                              "NotificationClosed", "/org/freedesktop/Notifications", nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, notificationClosed, this, nullptr);
        return bus;
    }

    void show(std::uint64_t key, const DesktopNotifications::Notice& notice) {
        if (dismissed.count(key)) return;
        GDBusConnection* connection = this->connection();
        if (!connection) return;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        for (const auto& [action, label] : notice.actions) {
            g_variant_builder_add(&actions, "s", action.c_str());
            g_variant_builder_add(&actions, "s", label.c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kApplicationId));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        if (notice.resident) g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
        auto previous = shown.find(key);
        guint32 replaces = previous == shown.end() ? 0 : previous->second;
        GVariant* reply = call(*gio, connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", kApplicationName, replaces, kApplicationId,
                                             notice.summary.c_str(), notice.body.c_str(), &actions, &hints,
                                             notice.resident ? 0 : -1),
                               "(u)");
        if (!reply) return;
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (replaces != 0 && replaces != id) keys.erase(replaces);
        shown[key] = id;
        keys[id] = key;
        if (notice.resident) {
            resident.insert(key);
        } else {
            resident.erase(key);
        }
    }

    void close(std::uint64_t key) {
        auto found = shown.find(key);
        if (found == shown.end() || !bus) return;
        guint32 id = found->second;
        shown.erase(found);
        keys.erase(id);
        resident.erase(key);
        GVariant* reply = call(*gio, bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr);
        if (reply) g_variant_unref(reply);
    }

    void shutdown() {
        if (!bus) return;
        for (guint subscription : subscriptions) {
            if (subscription) gio->dbus_connection_signal_unsubscribe(bus, subscription);
        }
        gio->object_unref(bus);
        bus = nullptr;
    }
};

class LinuxDesktopNotifications : public DesktopNotifications {
public:
    explicit LinuxDesktopNotifications(const PresenceBuses& buses) : thread_(BusThread::start()) {
        state_->address = sessionBusAddress(buses);
        if (thread_) thread_->post([state = state_] { state->gio = GioLibrary::get(); });
    }
    ~LinuxDesktopNotifications() override {
        {
            std::lock_guard guard(state_->handlerMutex);
            state_->handler = nullptr;
        }
        if (!thread_) return;
        thread_->post([state = state_] { state->shutdown(); });
        thread_->quit();
    }

    void show(std::uint64_t key, const Notice& notice) override {
        if (thread_) thread_->post([state = state_, key, notice] { state->show(key, notice); });
    }
    void close(std::uint64_t key) override {
        if (thread_) thread_->post([state = state_, key] { state->close(key); });
    }
    void setActionHandler(ActionHandler handler) override {
        std::lock_guard guard(state_->handlerMutex);
        state_->handler = std::move(handler);
    }
    void closeAll(std::chrono::milliseconds timeout) override {
        if (!thread_) return;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        thread_->post([state = state_, done] {
            std::set<std::uint64_t> open = state->resident;
            for (std::uint64_t key : open) state->close(key);
            done->set_value();
        });
        finished.wait_for(timeout);
    }

private:
    std::shared_ptr<NotificationState> state_ = std::make_shared<NotificationState>();
    std::shared_ptr<BusThread> thread_;
};

}  // namespace

std::unique_ptr<SleepInhibitor> makeLinuxSleepInhibitor(PresenceBuses buses) {
    return std::make_unique<LinuxSleepInhibitor>(buses);
}

std::unique_ptr<DesktopNotifications> makeLinuxDesktopNotifications(PresenceBuses buses) {
    return std::make_unique<LinuxDesktopNotifications>(buses);
}

}  // namespace velmora
