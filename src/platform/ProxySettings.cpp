#include "platform/ProxySettings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/Base64.hpp"

namespace velmora {
namespace {

constexpr std::size_t kMaxAddressLength = 2048;
constexpr std::size_t kMaxNoProxyLength = 64 * 1024;

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return result;
}

std::string percentEncoded(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += digits[c >> 4];
            result += digits[c & 15];
        }
    }
    return result;
}

bool validHostText(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%';
    });
}

// "[v6]", "[v6]:port", "host", "host:port" → host (no brackets) and port
// text (empty when absent). Nothing when malformed.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view authority) {
    std::string host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto bracket = authority.find(']');
        if (bracket == std::string_view::npos) return std::nullopt;
        host = std::string(authority.substr(1, bracket - 1));
        std::string_view rest = authority.substr(bracket + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        in6_addr address{};
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    } else {
        auto colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.find(':') != std::string::npos) return std::nullopt;
    }
    if (!validHostText(host)) return std::nullopt;
    return std::make_pair(lower(host), std::string(port));
}

std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

std::string hostForAddress(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the IPv4-mapped form) and its family.
struct IpAddress {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
};

std::optional<IpAddress> ipAddress(const std::string& text) {
    IpAddress address;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.v4 = true;
        address.bytes[10] = address.bytes[11] = 0xff;
        std::memcpy(address.bytes.data() + 12, &v4, 4);
        return address;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(address.bytes.data(), &v6, 16);
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        address.v4 = std::memcmp(address.bytes.data(), mapped, 12) == 0;
        return address;
    }
    return std::nullopt;
}

bool prefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    }
    return true;
}

bool entryNamesAddress(std::string_view entry, const IpAddress& host) {
    std::string_view network = entry;
    std::optional<int> bits;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        network = entry.substr(0, slash);
        std::string_view count = entry.substr(slash + 1);
        if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        bits = std::stoi(std::string(count));
    }
    if (network.size() > 2 && network.front() == '[' && network.back() == ']') {
        network = network.substr(1, network.size() - 2);
    }
    auto address = ipAddress(std::string(network));
    if (!address || address->v4 != host.v4) return false;
    bool writtenAsV4 = network.find(':') == std::string_view::npos;
    if (bits && *bits > (writtenAsV4 ? 32 : 128)) return false;
    int prefix = !bits ? 128 : writtenAsV4 ? *bits + 96 : *bits;
    return prefixMatches(*address, host, prefix);
}

bool entryNamesHost(std::string_view entry, std::string_view host) {
    if (entry.size() > 1 && entry[0] == '*' && entry[1] == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) return false;
    std::string name = lower(entry);
    if (name == host) return true;
    return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

std::optional<std::string> variable(const EnvironmentLookup& environment, const std::string& name) {
    auto value = environment(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

constexpr std::array<const char*, 8> kProxyVariables = {"http_proxy",  "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                        "ALL_PROXY",   "no_proxy",    "NO_PROXY",    "HTTP_PROXY"};

}  // namespace

std::string ProxyServer::display() const { return scheme + "://" + hostForAddress(host) + ":" + std::to_string(port); }

std::string ProxyServer::url() const {
    std::string credentials;
    if (hasCredentials()) credentials = percentEncoded(user) + ":" + percentEncoded(password) + "@";
    return scheme + "://" + credentials + hostForAddress(host) + ":" + std::to_string(port);
}

std::optional<ProxyServer> parseProxyAddress(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.size() > kMaxAddressLength) return std::nullopt;
    ProxyServer proxy;
    proxy.scheme = "http";
    if (auto separator = text.find("://"); separator != std::string_view::npos) {
        proxy.scheme = lower(text.substr(0, separator));
        text.remove_prefix(separator + 3);
    }
    static const std::array<const char*, 6> schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(schemes.begin(), schemes.end(), proxy.scheme) == schemes.end()) return std::nullopt;
    std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = userInfo.find(':');
        auto user = percentDecoded(userInfo.substr(0, colon));
        auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                        : percentDecoded(userInfo.substr(colon + 1));
        if (!user || !password) return std::nullopt;
        proxy.user = *user;
        proxy.password = *password;
    }
    auto hostPort = splitHostPort(authority);
    if (!hostPort) return std::nullopt;
    proxy.host = hostPort->first;
    if (hostPort->second.empty()) {
        proxy.port = proxy.scheme == "https" ? 443 : 1080;
    } else {
        auto port = portNumber(hostPort->second);
        if (!port) return std::nullopt;
        proxy.port = *port;
    }
    return proxy;
}

std::optional<ProxyTarget> parseProxyTarget(std::string_view url) {
    if (url.size() > kMaxAddressLength) return std::nullopt;
    auto separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    ProxyTarget target;
    target.scheme = lower(url.substr(0, separator));
    if (target.scheme == "ws") target.scheme = "http";
    if (target.scheme == "wss") target.scheme = "https";
    if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto hostPort = splitHostPort(authority);
    if (!hostPort) return std::nullopt;
    target.host = hostPort->first;
    while (!target.host.empty() && target.host.back() == '.') target.host.pop_back();
    if (target.host.empty()) return std::nullopt;
    if (hostPort->second.empty()) {
        target.port = target.scheme == "https" ? 443 : 80;
    } else {
        auto port = portNumber(hostPort->second);
        if (!port) return std::nullopt;
        target.port = *port;
    }
    return target;
}

bool isLoopbackHost(std::string_view host) {
    std::string name = lower(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    auto address = ipAddress(name);
    if (!address) return false;
    if (address->v4) return address->bytes[12] == 127;
    static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address->bytes == one;
}

bool noProxyMatches(std::string_view hostText, std::string_view noProxy) {
    if (noProxy.size() > kMaxNoProxyLength) noProxy = noProxy.substr(0, kMaxNoProxyLength);
    noProxy = trimmed(noProxy);
    if (noProxy.empty()) return false;
    if (noProxy == "*") return true;
    std::string host = lower(hostText);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    auto address = ipAddress(host);
    std::size_t start = 0;
    while (start < noProxy.size()) {
        auto end = noProxy.find_first_of(", \t\r\n", start);
        if (end == std::string_view::npos) end = noProxy.size();
        std::string_view entry = noProxy.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (address ? entryNamesAddress(entry, *address) : entryNamesHost(entry, host)) return true;
    }
    return false;
}

bool proxyVariablesSet(const EnvironmentLookup& environment) {
    return std::any_of(kProxyVariables.begin(), kProxyVariables.end(),
                       [&](const char* name) { return variable(environment, name).has_value(); });
}

ProxyDecision proxyFromEnvironment(const ProxyTarget& target, const EnvironmentLookup& environment) {
    ProxyDecision decision;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        auto list = variable(environment, name);
        if (!list) continue;
        if (noProxyMatches(target.host, *list)) {
            decision.source = name;
            return decision;
        }
        break;
    }
    // HTTP_PROXY is never read: a web server's CGI scripts receive a
    // request's "Proxy:" header as HTTP_PROXY.
    std::vector<const char*> names;
    if (target.scheme == "http") {
        names = {"http_proxy"};
    } else {
        names = {"https_proxy", "HTTPS_PROXY"};
    }
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const char* name : names) {
        auto value = variable(environment, name);
        if (!value) continue;
        decision.source = name;
        decision.proxy = parseProxyAddress(*value);
        if (!decision.proxy) decision.error = std::string("The proxy address in ") + name + " is not valid.";
        return decision;
    }
    decision.source = "no proxy variable for " + target.scheme;
    return decision;
}

SettingsProxyResolver::SettingsProxyResolver(EnvironmentLookup environment, DesktopLookup desktop)
    : environment_(std::move(environment)), desktop_(std::move(desktop)) {}

ProxyDecision SettingsProxyResolver::proxyFor(const std::string& url) const {
    ProxyDecision decision;
    auto target = parseProxyTarget(url);
    if (!target) {
        decision.source = "not a network address";
        return decision;
    }
    if (isLoopbackHost(target->host)) {
        decision.source = "loopback";
        return decision;
    }
    if (proxyVariablesSet(environment_)) return proxyFromEnvironment(*target, environment_);
    if (!desktop_) {
        decision.source = "no proxy settings";
        return decision;
    }
    decision.source = "desktop settings";
    std::string asked = target->scheme + "://" + hostForAddress(target->host) + ":" + std::to_string(target->port) + "/";
    for (const auto& address : desktop_(asked)) {
        if (address == "direct://") return decision;
        if (auto proxy = parseProxyAddress(address)) {
            decision.proxy = proxy;
            return decision;
        }
    }
    return decision;
}

std::optional<ConnectReply> parseConnectReply(std::string_view bytes) {
    ConnectReply reply;
    auto end = bytes.find("\r\n\r\n");
    std::size_t terminator = 4;
    if (auto bare = bytes.find("\n\n"); bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
        end = bare;
        terminator = 2;
    }
    if (end == std::string_view::npos || end + terminator > kMaxConnectReplyBytes) {
        if (bytes.size() < kMaxConnectReplyBytes) return std::nullopt;
        reply.length = bytes.size();
        return reply;
    }
    reply.length = end + terminator;
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return reply;
    std::string_view code = line.substr(9, 3);
    if (code.find_first_not_of("0123456789") != std::string_view::npos) return reply;
    if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return reply;
    reply.status = std::stoi(std::string(code));
    if (reply.status < 100) reply.status = 0;
    return reply;
}

std::string connectRequest(const ProxyServer& proxy, const std::string& host, int port) {
    std::string authority = hostForAddress(host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.hasCredentials()) {
        request += "Proxy-Authorization: Basic " + base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
    }
    request += "User-Agent: Velmora Zovovud\r\n\r\n";
    return request;
}

std::string proxyRefusedText(const ProxyServer& proxy, const std::string& target, int status) {
    std::string why;
    if (status == 407) {
        why = proxy.hasCredentials() ? ": it did not accept the user name and password in the proxy address"
                                     : ": it asks for a user name and password, which the proxy address does not give";
    }
    return "The proxy " + proxy.display() + " refused the connection to " + target + " (HTTP " +
           (status > 0 ? std::to_string(status) : std::string("reply not understood")) + ")" + why + ".";
}

std::string proxyUnreachableText(const ProxyServer& proxy, const std::string& detail) {
    std::string reason = detail;
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    return "The proxy " + proxy.display() + " could not be reached (" + reason + ").";
}

std::string proxyUnsupportedText(const ProxyServer& proxy) {
    return "The proxy " + proxy.display() + " cannot carry this connection: only http proxies can.";
}

}  // namespace velmora
