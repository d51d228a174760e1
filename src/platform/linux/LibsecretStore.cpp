#include "platform/linux/LibsecretStore.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/linux/LoginShellCommandRunner.hpp"

namespace velmora {
namespace {

// The program libsecret stands in for; a secret-tool anywhere else is run.
constexpr const char* kSystemSecretTool = "/usr/bin/secret-tool";

// The few libsecret functions used, declared here: the development headers
// are not needed for them. SecretValue stays opaque.
struct LibsecretLibrary {
    // A null service is libsecret's shared one, on the session bus the
    // process's environment names; a null schema matches on the attributes
    // alone. Both as secret-tool does.
    void (*service_lookup)(void* service, const void* schema, GHashTable* attributes, GCancellable* cancellable,
                           GAsyncReadyCallback callback, gpointer userData) = nullptr;
    void* (*service_lookup_finish)(void* service, GAsyncResult* result, GError** error) = nullptr;
    const gchar* (*value_get)(void* value, gsize* length) = nullptr;
    void (*value_unref)(gpointer value) = nullptr;
    // GIO's and GObject's, reached through libsecret, which links them.
    decltype(&::g_bus_get) bus_get = nullptr;
    decltype(&::g_bus_get_finish) bus_get_finish = nullptr;
    decltype(&::g_cancellable_new) cancellable_new = nullptr;
    decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
};

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

const LibsecretLibrary* openLibsecret() {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static LibsecretLibrary functions;
    bool complete = resolve(library, "secret_service_lookup", functions.service_lookup) &&
                    resolve(library, "secret_service_lookup_finish", functions.service_lookup_finish) &&
                    resolve(library, "secret_value_get", functions.value_get) &&
                    resolve(library, "secret_value_unref", functions.value_unref) &&
                    resolve(library, "g_bus_get", functions.bus_get) &&
                    resolve(library, "g_bus_get_finish", functions.bus_get_finish) &&
                    resolve(library, "g_cancellable_new", functions.cancellable_new) &&
                    resolve(library, "g_cancellable_cancel", functions.cancellable_cancel) &&
                    resolve(library, "g_object_unref", functions.object_unref);
    return complete ? &functions : nullptr;
}

// Null when libsecret is not installed. Opened once, never closed.
const LibsecretLibrary* libsecret() {
    static const LibsecretLibrary* library = openLibsecret();
    return library;
}

bool isSocket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    ::free(resolved);
    return result;
}

// One look-up's state, shared with its completion: a caller that stops
// waiting at its time-out leaves it to a completion that may never come.
struct PendingLookup {
    const LibsecretLibrary* library;
    bool done = false;
    SecretStore::Lookup result;
};

void lookupFinished(GObject* source, GAsyncResult* asyncResult, gpointer data) {
    std::unique_ptr<std::shared_ptr<PendingLookup>> holder(static_cast<std::shared_ptr<PendingLookup>*>(data));
    PendingLookup& pending = **holder;
    const LibsecretLibrary& library = *pending.library;
    GError* error = nullptr;
    void* value = library.service_lookup_finish(source, asyncResult, &error);
    pending.done = true;
    if (error) {
        pending.result = {SecretStore::Outcome::failed, {}};
        g_error_free(error);
    } else if (value) {
        gsize length = 0;
        const gchar* bytes = library.value_get(value, &length);
        try {
            pending.result = {SecretStore::Outcome::found, bytes ? std::string(bytes, length) : std::string()};
        } catch (const std::exception&) {
            pending.result = {SecretStore::Outcome::failed, {}};
        }
    } else {
        pending.result = {SecretStore::Outcome::notFound, {}};
    }
    if (value) library.value_unref(value);
}

gboolean timedOut(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

LibsecretStore::LibsecretStore(const Environment& environment) : environment_(environment) {}

LibsecretStore::~LibsecretStore() {
    if (connection_) libsecret()->object_unref(connection_);
}

bool LibsecretStore::readsLikeSecretTool() const {
    auto located = locateProgram("secret-tool", environment_.get("PATH"));
    if (!located) return false;
    std::string system = canonical(kSystemSecretTool);
    return !system.empty() && canonical(*located) == system;
}

// The session bus GDBus would use, checked without it: an address it cannot
// use ("disabled:", the one this program sets when there is no bus) or a
// socket that is not there fails the look-up here, before libsecret is loaded.
bool LibsecretStore::sessionBusReachable() const {
    std::string address = environment_.get("DBUS_SESSION_BUS_ADDRESS").value_or("");
    if (address.empty()) {
        auto runtime = environment_.get("XDG_RUNTIME_DIR");
        return runtime && runtime->starts_with('/') && isSocket(*runtime + "/bus");
    }
    if (address.starts_with("disabled:")) return false;
    constexpr std::string_view kUnixPath = "unix:path=";
    if (!address.starts_with(kUnixPath)) return true;
    std::size_t end = address.find_first_of(",;", kUnixPath.size());
    return isSocket(address.substr(kUnixPath.size(), end - kUnixPath.size()));
}

void LibsecretStore::prepare() {
    if (connection_ || !readsLikeSecretTool() || !sessionBusReachable()) return;
    const LibsecretLibrary* library = libsecret();
    if (!library) return;
    // Connected the way libsecret connects (asynchronously, through GIO's
    // task threads), so that the threads it needs exist before the caller
    // opens other libraries; libsecret then shares the connection while this
    // reference keeps it. Connecting to a local socket does not wait on the
    // Secret Service, so this needs no limit of its own.
    struct Connecting {
        const LibsecretLibrary* library;
        bool done = false;
        GDBusConnection* connection = nullptr;
    } connecting{library};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    library->bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<Connecting*>(data);
            GError* error = nullptr;
            state->connection = state->library->bus_get_finish(result, &error);
            if (error) g_error_free(error);
            state->done = true;
        },
        &connecting);
    while (!connecting.done) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    connection_ = connecting.connection;
}

SecretStore::Lookup LibsecretStore::lookup(const std::vector<std::pair<std::string, std::string>>& attributes,
                                           double timeoutSeconds) {
    if (!readsLikeSecretTool()) return {Outcome::unsupported, {}};
    if (!sessionBusReachable()) return {Outcome::failed, {}};
    const LibsecretLibrary* library = libsecret();
    if (!library) return {Outcome::unsupported, {}};

    std::shared_ptr<PendingLookup> pending;
    std::unique_ptr<std::shared_ptr<PendingLookup>> completion;
    try {
        pending = std::make_shared<PendingLookup>(PendingLookup{library});
        completion = std::make_unique<std::shared_ptr<PendingLookup>>(pending);
    } catch (const std::exception&) {
        return {Outcome::failed, {}};
    }
    // The look-up's replies are dispatched on a context of this thread's own,
    // iterated here until they end or the time-out does: no thread is started.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = library->cancellable_new();
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [name, value] : attributes) g_hash_table_insert(table, g_strdup(name.c_str()), g_strdup(value.c_str()));
    library->service_lookup(nullptr, nullptr, table, cancellable, lookupFinished, completion.release());
    g_hash_table_unref(table);

    bool expired = false;
    auto milliseconds = static_cast<guint>(std::clamp(timeoutSeconds, 0.0, 86400.0) * 1000);
    GSource* timer = g_timeout_source_new(milliseconds);
    g_source_set_callback(timer, timedOut, &expired, nullptr);
    g_source_attach(timer, context);
    while (!pending->done && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    // A locked keyring's prompt, a stalled service: the look-up is given up
    // and its D-Bus calls cancelled; a late completion finds nobody waiting.
    if (!pending->done) library->cancellable_cancel(cancellable);
    library->object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!pending->done) return {Outcome::failed, {}};
    return std::move(pending->result);
}

}  // namespace velmora
