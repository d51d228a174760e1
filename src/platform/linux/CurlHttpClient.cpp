#include "platform/linux/CurlHttpClient.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>

#include "platform/ProxySettings.hpp"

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

CURLcode addTrust(CURL*, void* context, void* trust) {
    addExtraTrust(static_cast<SSL_CTX*>(context), *static_cast<const ExtraTrust*>(trust));
    return CURLE_OK;
}

// Transport errors read like curl's own: no final full stop.
std::string fragment(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string hostAndPort(const std::string& url) {
    auto target = parseProxyTarget(url);
    if (!target) return url;
    return (target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host) + ":" +
           std::to_string(target->port);
}

}  // namespace

CurlHttpClient::CurlHttpClient(std::shared_ptr<const ProxyResolver> proxies, ExtraTrust trust)
    : curl_(curlLibrary()), proxies_(std::move(proxies)), trust_(std::move(trust)) {}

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
    ProxyDecision decision = proxies_ ? proxies_->proxyFor(request.url) : ProxyDecision{};
    if (!decision.error.empty()) {
        response.transportError = fragment(decision.error);
        return response;
    }
    // An empty proxy means none, and an empty exception list keeps curl
    // from reading NO_PROXY itself: the decision above is the only one.
    std::string proxyURL = decision.proxy ? decision.proxy->url() : std::string();
    CURL* handle = curl.get();
    lib.easy_setopt(handle, CURLOPT_PROXY, proxyURL.c_str());
    lib.easy_setopt(handle, CURLOPT_NOPROXY, "");
    if (!trust_.empty()) {
        lib.easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addTrust);
        lib.easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &trust_);
    }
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
        long connectCode = 0;
        lib.easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (decision.proxy && connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
            response.transportError = fragment(proxyRefusedText(*decision.proxy, hostAndPort(request.url), connectCode));
        } else if (decision.proxy && (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
                                      code == CURLE_PROXY)) {
            response.transportError = fragment(proxyUnreachableText(*decision.proxy, lib.easy_strerror(code)));
        } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
            long verifyResult = 0;
            lib.easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            auto target = parseProxyTarget(request.url);
            response.transportError = "The certificate of " + (target ? target->host : request.url) +
                                      " is not trusted (" + certificateProblem(verifyResult) + ")";
        }
        response.body.clear();
        return response;
    }
    lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // A proxy that wants credentials for a plain http request answers it
    // itself: that is no reply of the service.
    if (decision.proxy && response.status == 407) {
        response.transportError = fragment(proxyRefusedText(*decision.proxy, hostAndPort(request.url), 407));
        response.status = 0;
        response.body.clear();
    }
    return response;
}

}  // namespace velmora
