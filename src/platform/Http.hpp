#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    double timeoutSeconds = 60;
    // A reply body longer than this ends the transfer with a transport
    // error; 0 accepts any length.
    std::size_t maxResponseBytes = 0;
};

struct HttpResponse {
    // 0 when no reply arrived (transport error or time-out).
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    // Empty when a reply arrived; otherwise why none did.
    std::string transportError;
    bool timedOut = false;
};

// HTTP without cookies or caches. `send` blocks; never call it on the main thread.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

}  // namespace velmora
