#pragma once

#include <optional>
#include <string>

namespace velmora {

// A proxy as a proxy address names it, its credentials percent-decoded.
struct ProxyServer {
    std::string scheme;  // lower case: "http", "https", "socks5"…
    std::string host;    // without brackets
    int port = 0;
    std::string user;
    std::string password;

    // scheme://host:port, never the credentials: for texts a member reads.
    std::string display() const;
    // The address with its credentials percent-encoded again, for libcurl.
    std::string url() const;
    bool hasCredentials() const { return !user.empty() || !password.empty(); }
};

// How one connection goes out: directly, or through `proxy`. `source` says
// what decided it ("HTTPS_PROXY", "no_proxy", "desktop settings",
// "loopback"…), for the doctor.
struct ProxyDecision {
    std::optional<ProxyServer> proxy;
    std::string source;
    // Set when the setting that applies names no usable proxy: the
    // connection fails with this text rather than bypass the member's proxy.
    std::string error;
};

// The one proxy decision every outgoing connection follows (HTTP calls and
// WebSockets alike). Blocking (the desktop's settings may run a proxy
// script); never call it on the main thread. Thread-safe.
class ProxyResolver {
public:
    virtual ~ProxyResolver() = default;
    // `url` is an http, https, ws or wss address; ws and wss count as http
    // and https.
    virtual ProxyDecision proxyFor(const std::string& url) const = 0;
};

}  // namespace velmora
