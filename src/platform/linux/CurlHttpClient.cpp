#include "platform/linux/CurlHttpClient.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>

namespace velmora {

// libcurl and the two dozen libraries behind it (TLS, Kerberos, LDAP, SSH,
// IDN…) are opened on the first client, not linked: linked, the dynamic
// loader binds them on every start of the executable, the credential
// helper's included, whether or not a request is made.
#define VELMORA_CURL_FUNCTIONS(X) \
    X(global_init)                \
    X(easy_init)                  \
    X(easy_cleanup)               \
    X(easy_setopt)                \
    X(easy_perform)               \
    X(easy_getinfo)               \
    X(easy_strerror)              \
    X(slist_append)               \
    X(slist_free_all)

struct CurlLibrary {
#define VELMORA_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    VELMORA_CURL_FUNCTIONS(VELMORA_CURL_MEMBER)
#undef VELMORA_CURL_MEMBER
};

namespace {

const CurlLibrary* openCurl() {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static CurlLibrary functions;
#define VELMORA_CURL_RESOLVE(name)                                                              \
    functions.name = reinterpret_cast<decltype(&::curl_##name)>(::dlsym(library, "curl_" #name)); \
    if (!functions.name) return nullptr;
    VELMORA_CURL_FUNCTIONS(VELMORA_CURL_RESOLVE)
#undef VELMORA_CURL_RESOLVE
    // Once per process, before any request (curl_global_init is not thread-safe).
    if (functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &functions;
}

// Nothing when libcurl is missing or unusable; every request then fails as a transport error.
const CurlLibrary* curlLibrary() {
    static const CurlLibrary* library = openCurl();
    return library;
}

struct BodySink {
    std::string& body;
    std::size_t limit;
    bool exceeded = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    if (sink->limit != 0 && sink->body.size() + size * count > sink->limit) {
        sink->exceeded = true;
        return 0;
    }
    sink->body.append(data, size * count);
    return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* target) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

// curl calls this at least once a second while a transfer runs; non-zero ends it.
int abortWhenQuitting(void* quitting, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(quitting)->load() ? 1 : 0;
}

constexpr const char* kQuitting = "The application is quitting.";

}  // namespace

CurlHttpClient::CurlHttpClient() : curl_(curlLibrary()) {}

void CurlHttpClient::load() { curlLibrary(); }

HttpResponse CurlHttpClient::send(const HttpRequest& request) {
    HttpResponse response;
    if (quitting_.load()) {
        response.transportError = kQuitting;
        return response;
    }
    if (!curl_) {
        response.transportError = "The network library (libcurl) could not be loaded.";
        return response;
    }
    const CurlLibrary& lib = *curl_;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
    if (!curl) {
        response.transportError = "Could not start a request.";
        return response;
    }
    CURL* handle = curl.get();
    lib.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    long timeoutMs = static_cast<long>(std::max(0.001, request.timeoutSeconds) * 1000.0);
    lib.easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    lib.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    BodySink sink{response.body, request.maxResponseBytes};
    lib.easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    lib.easy_setopt(handle, CURLOPT_HEADERFUNCTION, appendHeader);
    lib.easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
    lib.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abortWhenQuitting);
    lib.easy_setopt(handle, CURLOPT_XFERINFODATA, &quitting_);
    lib.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") lib.easy_setopt(handle, CURLOPT_NOBODY, 1L);
    if (request.body) {
        lib.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        lib.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = lib.slist_append(headers, (name + ": " + value).c_str());
    // curl adds "Expect: 100-continue" to larger bodies; the service never asks for it.
    headers = lib.slist_append(headers, "Expect:");
    lib.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    CURLcode code = lib.easy_perform(handle);
    lib.slist_free_all(headers);
    if (code != CURLE_OK) {
        response.status = 0;
        response.timedOut = code == CURLE_OPERATION_TIMEDOUT;
        response.transportError = code == CURLE_ABORTED_BY_CALLBACK ? kQuitting
                                  : sink.exceeded                   ? "The reply was longer than expected."
                                                                    : lib.easy_strerror(code);
        response.body.clear();
        return response;
    }
    lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace velmora
