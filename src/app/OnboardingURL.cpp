#include "app/OnboardingURL.hpp"

namespace velmora {
namespace {

bool isCode(const std::string& code) {
    if (code.size() != 16) return false;
    for (char c : code) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> onboardingURL(const std::string& url, const std::string& serviceBaseURL) {
    std::string rest;
    if (url.starts_with("velmora-desktop://")) {
        rest = url.substr(18);
    } else if (url.starts_with("velmora://")) {
        rest = url.substr(10);
    } else {
        return std::nullopt;
    }
    rest = rest.substr(0, rest.find('#'));
    auto queryStart = rest.find('?');
    std::string query = queryStart == std::string::npos ? std::string() : rest.substr(queryStart + 1);
    bool hasQuery = queryStart != std::string::npos;
    rest = rest.substr(0, queryStart);
    auto pathStart = rest.find('/');
    std::string host = rest.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    // A user, password or port would show in the host part.
    if ((host != "chatgpt" && host != "claude") || (!path.empty() && path != "/")) return std::nullopt;
    std::string code;
    if (hasQuery && !query.empty()) {
        if (query.find('&') != std::string::npos) return std::nullopt;
        auto equals = query.find('=');
        if (query.substr(0, equals) != "code") return std::nullopt;
        code = equals == std::string::npos ? std::string() : query.substr(equals + 1);
        if (!code.empty() && !isCode(code)) return std::nullopt;
    }
    return serviceBaseURL + "/" + host + (code.empty() ? "" : "?code=" + code);
}

}  // namespace velmora
