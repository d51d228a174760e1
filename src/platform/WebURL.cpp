#include "platform/WebURL.hpp"

#include <algorithm>
#include <cctype>

namespace velmora {
namespace {

std::string lowerCased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isSchemeCharacter(char c, bool first) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

}  // namespace

int WebURL::effectivePort() const {
    if (port) return *port;
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return 0;
}

std::optional<WebURL> parseWebURL(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return std::nullopt;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
    }
    WebURL url;
    url.scheme = lowerCased(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    bool web = url.scheme == "https" || url.scheme == "http";
    if (web && text.find('\\') != std::string_view::npos) return std::nullopt;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto authorityEnd = rest.find('/');
        std::string_view authority = rest.substr(0, authorityEnd);
        url.path = authorityEnd == std::string_view::npos ? std::string() : std::string(rest.substr(authorityEnd));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            if (web) return std::nullopt;
            std::string_view userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto separator = userInfo.find(':');
            url.user = std::string(userInfo.substr(0, separator));
            if (separator != std::string_view::npos) url.password = std::string(userInfo.substr(separator + 1));
        }
        std::string_view host = authority;
        std::string_view port;
        bool hasPort = false;
        if (host.starts_with("[")) {
            auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view after = host.substr(close + 1);
            host = host.substr(0, close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
                hasPort = true;
            }
        } else if (auto portColon = host.rfind(':'); portColon != std::string_view::npos) {
            port = host.substr(portColon + 1);
            host = host.substr(0, portColon);
            hasPort = true;
        }
        if (hasPort && !port.empty()) {
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                                [](unsigned char c) { return std::isdigit(c); })) {
                return std::nullopt;
            }
            int value = std::stoi(std::string(port));
            if (value > 65535) return std::nullopt;
            url.port = value;
        }
        url.host = lowerCased(host);
    } else {
        url.path = std::string(rest);
    }
    return url;
}

bool sameOrigin(const WebURL& a, const WebURL& b) {
    return !a.host.empty() && a.scheme == b.scheme && a.host == b.host && a.effectivePort() == b.effectivePort();
}

bool isServiceHTTPSURL(std::string_view url, std::string_view serviceBaseURL) {
    auto parsed = parseWebURL(url);
    auto service = parseWebURL(serviceBaseURL);
    return parsed && service && parsed->scheme == "https" && sameOrigin(*parsed, *service);
}

bool isHandedToDesktop(std::string_view url) {
    auto parsed = parseWebURL(url);
    if (!parsed) return false;
    const std::string& scheme = parsed->scheme;
    if (scheme == "https" || scheme == "http") return !parsed->host.empty();
    return scheme == "mailto" || scheme == "tel";
}

std::optional<std::string> urlHandedToDesktop(std::string_view url) {
    if (!isHandedToDesktop(url)) return std::nullopt;
    auto parsed = parseWebURL(url);
    if (parsed->scheme != "mailto") return std::string(url);
    // "mailto://…" is no mail address.
    if (!parsed->host.empty() || parsed->user) return std::nullopt;
    std::string rebuilt = "mailto:" + parsed->path;
    char separator = '?';
    std::string_view query = parsed->query ? std::string_view(*parsed->query) : std::string_view();
    while (!query.empty()) {
        auto ampersand = query.find('&');
        std::string_view field = query.substr(0, ampersand);
        query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
        auto equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name = lowerCased(field.substr(0, equals));
        if (name != "to" && name != "cc" && name != "subject" && name != "body") continue;
        rebuilt += separator + name + std::string(field.substr(equals));
        separator = '&';
    }
    return rebuilt;
}

}  // namespace velmora
