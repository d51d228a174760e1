#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProxyResolver.hpp"

namespace velmora {

// The proxy variables read the way curl reads them, the desktop's settings,
// and the texts about a proxy. Addresses and lists come from the member's
// environment or settings: parsed defensively, never trusted.

// How a program reaches the network behind the member's proxy and trusts a
// proxy that inspects TLS. Children started with a short list of variables
// keep these too, as they are.
inline constexpr std::array<const char*, 11> kNetworkVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "all_proxy",          "ALL_PROXY",
    "no_proxy",   "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};

// "host", "host:port" or "scheme://[user[:password]@]host[:port][/]"; no
// scheme means http; without a port http and socks proxies use 1080, https
// ones 443. Nothing for anything else.
std::optional<ProxyServer> parseProxyAddress(std::string_view text);

// Where a connection goes: ws and wss as http and https; the host in lower
// case, without brackets or a final dot.
struct ProxyTarget {
    std::string scheme;
    std::string host;
    int port = 0;
};
std::optional<ProxyTarget> parseProxyTarget(std::string_view url);

// localhost (and names under it), 127.0.0.0/8, ::1 (also IPv4-mapped).
bool isLoopbackHost(std::string_view host);

// Whether a NO_PROXY list names the host: "*" alone names every host;
// entries, separated by commas or blanks, are host names that also cover
// their subdomains (a leading "." or "*." changes nothing), IP addresses, or
// CIDR ranges of either family.
bool noProxyMatches(std::string_view host, std::string_view noProxy);

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Whether any of the proxy variables is set to something.
bool proxyVariablesSet(const EnvironmentLookup& environment);

// The decision the variables make, as curl makes it: NO_PROXY first, then
// https_proxy or HTTPS_PROXY for https (only the lower-case http_proxy for
// http), then all_proxy or ALL_PROXY.
ProxyDecision proxyFromEnvironment(const ProxyTarget& target, const EnvironmentLookup& environment);

// The variables when any is set; otherwise the desktop's settings (a list of
// proxy addresses for an address, "direct://" meaning none, as GIO answers),
// when a desktop is there to ask. Loopback never goes through a proxy.
class SettingsProxyResolver final : public ProxyResolver {
public:
    using DesktopLookup = std::function<std::vector<std::string>(const std::string& url)>;
    // Without `desktop`, no variables mean no proxy.
    SettingsProxyResolver(EnvironmentLookup environment, DesktopLookup desktop);
    ProxyDecision proxyFor(const std::string& url) const override;

private:
    EnvironmentLookup environment_;
    DesktopLookup desktop_;
};

// A proxy's answer to CONNECT, read up to the blank line after its headers.
struct ConnectReply {
    int status = 0;
    // Bytes of the reply up to and with the blank line.
    std::size_t length = 0;
};
// The reply once complete; nothing while more bytes are needed. Throws
// nothing: a malformed or oversized reply gives status 0.
std::optional<ConnectReply> parseConnectReply(std::string_view bytes);
constexpr std::size_t kMaxConnectReplyBytes = 16 * 1024;

// "CONNECT host:port HTTP/1.1" with Host and, when the proxy has
// credentials, Basic Proxy-Authorization.
std::string connectRequest(const ProxyServer& proxy, const std::string& host, int port);

// Texts about a proxy; none carries the password.
std::string proxyRefusedText(const ProxyServer& proxy, const std::string& target, int status);
std::string proxyUnreachableText(const ProxyServer& proxy, const std::string& detail);
std::string proxyUnsupportedText(const ProxyServer& proxy);

}  // namespace velmora
