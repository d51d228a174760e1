#pragma once

#include <atomic>

#include "platform/Http.hpp"

namespace velmora {

struct CurlLibrary;

// One curl easy handle per request: no cookie engine, no cache, redirects
// not followed, the system's certificate store. libcurl is opened by the
// first client of the process.
class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient();
    HttpResponse send(const HttpRequest& request) override;

    // Opens libcurl for the process if no client has yet; a client made
    // meanwhile waits for it. Any thread.
    static void load();

    // The application quits: requests in flight end within about a second
    // with a transport error, later ones fail at once.
    void quit() { quitting_.store(true); }

private:
    const CurlLibrary* curl_;
    std::atomic<bool> quitting_{false};
};

}  // namespace velmora
