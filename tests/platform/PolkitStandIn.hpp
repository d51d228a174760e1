#pragma once

#include <gio/gio.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedVariable.hpp"
#include "support/TestPlatform.hpp"

namespace velmora::testing {

// A private message bus standing in for the system bus, with the variable
// that names the system bus pointed at it while it lives.
struct PrivateSystemBus {
    explicit PrivateSystemBus(TestPlatform& t) {
        ProcessSpec spec;
        spec.executable = "dbus-daemon";
        spec.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
        daemon = t.processes.launch(spec, ProcessCallbacks{[this](const std::string& chunk, OutputStream stream) {
            if (stream != OutputStream::standardOutput) return;
            std::lock_guard lock(mutex);
            output += chunk;
        }, {}});
        testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return output.find('\n') != std::string::npos;
        }, 60);
        std::lock_guard lock(mutex);
        address = output.substr(0, output.find('\n'));
        systemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
    }
    ~PrivateSystemBus() {
        systemBus.reset();
        daemon->terminate();
        daemon->waitForExit(std::chrono::seconds(30));
    }

    std::shared_ptr<ChildProcess> daemon;
    std::mutex mutex;
    std::string output;
    std::string address;
    std::optional<ScopedVariable> systemBus;
};

// polkit's authority on a bus, answering CheckAuthorization as scripted and
// keeping what it was asked; with no answer it keeps the call waiting until
// it stops or CancelCheckAuthorization names its cancellation id. Served
// from a thread with a main context of its own.
class FakePolkitService {
public:
    FakePolkitService(const std::string& address, GVariant* (*answer)(GDBusMethodInvocation*)) : answer_(answer) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::seconds(60), [&] { return started_; });
    }
    ~FakePolkitService() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    GVariant* parameters() {
        std::lock_guard lock(mutex_);
        return parameters_;
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // How many CheckAuthorization calls arrived.
    int checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    // The cancellation ids CancelCheckAuthorization named, in order.
    std::vector<std::string> withdrawn() {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePolkitService*>(data);
        if (std::strcmp(method, "CancelCheckAuthorization") == 0) {
            const gchar* id = nullptr;
            g_variant_get(parameters, "(&s)", &id);
            {
                std::lock_guard lock(self->mutex_);
                self->withdrawn_.push_back(id);
            }
            auto& held = self->held_;
            for (auto it = held.begin(); it != held.end();) {
                if (it->first == id) {
                    g_dbus_method_invocation_return_dbus_error(it->second, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                               "withdrawn");
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (std::strcmp(method, "CheckAuthorization") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (self->parameters_) g_variant_unref(self->parameters_);
            self->parameters_ = g_variant_ref(parameters);
            ++self->checks_;
        }
        if (!self->answer_) {
            const gchar* cancellationId = nullptr;
            g_variant_get_child(parameters, 4, "&s", &cancellationId);
            self->held_.emplace_back(cancellationId, invocation);
            return;
        }
        if (GVariant* reply = self->answer_(invocation)) g_dbus_method_invocation_return_value(invocation, reply);
    }

    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.PolicyKit1.Authority'><method name='CheckAuthorization'>"
            "<arg type='(sa{sv})' direction='in'/><arg type='s' direction='in'/><arg type='a{ss}' direction='in'/>"
            "<arg type='u' direction='in'/><arg type='s' direction='in'/><arg type='(bba{ss})' direction='out'/>"
            "</method><method name='CancelCheckAuthorization'><arg type='s' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
        bool owned = false;
        if (connection) {
            g_dbus_connection_register_object(connection, "/org/freedesktop/PolicyKit1/Authority", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.PolicyKit1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            started_ = true;
            owned_ = owned;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        for (auto& [id, invocation] : held_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Cancelled", "ended");
        }
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        std::lock_guard lock(mutex_);
        if (parameters_) g_variant_unref(parameters_);
        parameters_ = nullptr;
    }

    GVariant* (*answer_)(GDBusMethodInvocation*);
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    GVariant* parameters_ = nullptr;
    int checks_ = 0;
    std::vector<std::string> withdrawn_;
    std::vector<std::pair<std::string, GDBusMethodInvocation*>> held_;  // serving thread only
};

}  // namespace velmora::testing
