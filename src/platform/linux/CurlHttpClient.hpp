#pragma once

#include <atomic>
#include <memory>

#include "platform/Http.hpp"
#include "platform/ProxyResolver.hpp"
#include "platform/linux/TrustStore.hpp"

namespace velmora {

struct CurlLibrary;

// One curl easy handle per request: no cookie engine, no cache, redirects
// not followed, the system's certificate store plus `trust`. libcurl is
// opened by the first client of the process. Every request goes where
// `proxies` decides, set explicitly (curl's own reading of the proxy
// variables never applies); without a resolver, directly.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::shared_ptr<const ProxyResolver> proxies = nullptr, ExtraTrust trust = {});
    HttpResponse send(const HttpRequest& request) override;

    // Opens libcurl for the process if no client has yet; a client made
    // meanwhile waits for it. Any thread.
    static void load();

    // The application quits: requests in flight end within about a second
    // with a transport error, later ones fail at once.
    void quit() { quitting_.store(true); }

private:
    const CurlLibrary* curl_;
    std::shared_ptr<const ProxyResolver> proxies_;
    ExtraTrust trust_;
    std::atomic<bool> quitting_{false};
};

}  // namespace velmora
