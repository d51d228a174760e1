#include "platform/linux/LibsecretStore.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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
    void* (*service_lookup_sync)(void* service, const void* schema, GHashTable* attributes,
                                 GCancellable* cancellable, GError** error) = nullptr;
    const gchar* (*value_get)(void* value, gsize* length) = nullptr;
    void (*value_unref)(gpointer value) = nullptr;
    // GIO's and GObject's, reached through libsecret, which links them.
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
    bool complete = resolve(library, "secret_service_lookup_sync", functions.service_lookup_sync) &&
                    resolve(library, "secret_value_get", functions.value_get) &&
                    resolve(library, "secret_value_unref", functions.value_unref) &&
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

// One look-up, shared by the caller and the thread running it: a caller that
// stops waiting at its time-out leaves the rest to that thread.
struct PendingLookup {
    explicit PendingLookup(const LibsecretLibrary& library)
        : library(library), cancellable(library.cancellable_new()) {}
    ~PendingLookup() { library.object_unref(cancellable); }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

    const LibsecretLibrary& library;
    GCancellable* cancellable;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    SecretStore::Lookup result;
};

SecretStore::Lookup runLookup(const LibsecretLibrary& library,
                              const std::vector<std::pair<std::string, std::string>>& attributes,
                              GCancellable* cancellable) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [name, value] : attributes) g_hash_table_insert(table, g_strdup(name.c_str()), g_strdup(value.c_str()));
    GError* error = nullptr;
    void* value = library.service_lookup_sync(nullptr, nullptr, table, cancellable, &error);
    g_hash_table_unref(table);
    SecretStore::Lookup result{SecretStore::Outcome::notFound, {}};
    if (error) {
        result = {SecretStore::Outcome::failed, {}};
        g_error_free(error);
    } else if (value) {
        gsize length = 0;
        const gchar* bytes = library.value_get(value, &length);
        result = {SecretStore::Outcome::found, bytes ? std::string(bytes, length) : std::string()};
    }
    if (value) library.value_unref(value);
    return result;
}

}  // namespace

LibsecretStore::LibsecretStore(const Environment& environment) : environment_(environment) {}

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

void LibsecretStore::prepare() const {
    if (readsLikeSecretTool() && sessionBusReachable()) libsecret();
}

SecretStore::Lookup LibsecretStore::lookup(const std::vector<std::pair<std::string, std::string>>& attributes,
                                           double timeoutSeconds) {
    if (!readsLikeSecretTool()) return {Outcome::unsupported, {}};
    if (!sessionBusReachable()) return {Outcome::failed, {}};
    const LibsecretLibrary* library = libsecret();
    if (!library) return {Outcome::unsupported, {}};

    std::shared_ptr<PendingLookup> pending;
    try {
        pending = std::make_shared<PendingLookup>(*library);
        std::thread([pending, attributes] {
            Lookup result;
            try {
                result = runLookup(pending->library, attributes, pending->cancellable);
            } catch (const std::exception&) {
                result = {Outcome::failed, {}};
            }
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->done = true;
            pending->finished.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread to spare (or no memory): secret-tool answers instead.
        return {Outcome::unsupported, {}};
    }

    auto timeout = std::chrono::duration<double>(timeoutSeconds < 0 ? 0 : timeoutSeconds);
    std::unique_lock lock(pending->mutex);
    if (pending->finished.wait_for(lock, timeout, [&] { return pending->done; })) return std::move(pending->result);
    lock.unlock();
    // A locked keyring's prompt, a stalled service: the look-up is given up
    // (its D-Bus calls are cancelled) and its thread ends on its own.
    library->cancellable_cancel(pending->cancellable);
    return {Outcome::failed, {}};
}

}  // namespace velmora
