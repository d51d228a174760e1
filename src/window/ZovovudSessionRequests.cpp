#include "window/ZovovudSessionRequests.hpp"

#include <nlohmann/json.hpp>

#include "platform/Json.hpp"
#include "platform/RegularExpression.hpp"
#include "platform/WebURL.hpp"

namespace velmora {
namespace {

constexpr const char* kDomain = "VelmoraZovovudSession";
constexpr double kRequestTimeout = 15;
// Replies are small JSON objects; anything larger is not the service.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// "$" would also match before a final line feed; a line feed is never part
// of an app session or a link code.
bool matchesWhole(const RegularExpression& pattern, const std::string& text) {
    return text.find('\n') == std::string::npos && pattern.firstMatch(text).has_value();
}

Error transportError(const HttpResponse& response) {
    if (response.timedOut) return Error("NSURLErrorDomain", -1001, "The request timed out.");
    std::string message = response.transportError.empty() ? "The request failed" : response.transportError;
    if (message.back() != '.') message += '.';
    return Error("NSURLErrorDomain", -1, message);
}

ZovovudSessionFailure refusal(const HttpResponse& response) {
    ZovovudSessionFailure failure{Error(kDomain, static_cast<int>(response.status), "Velmora Zovovud could not open this account."), ""};
    auto payload = parseUntrustedJsonObject(response.body);
    if (!payload) return failure;
    auto error = payload->find("error");
    auto code = payload->find("code");
    bool codeDecodes = code == payload->end() || code->is_null() || code->is_string();
    if (error == payload->end() || !error->is_string() || !codeDecodes) return failure;
    failure.error.message = error->get<std::string>();
    if (code != payload->end() && code->is_string()) failure.velmoraCode = code->get<std::string>();
    return failure;
}

}  // namespace

ZovovudSessionResult requestZovovudSessionURL(HttpClient& http, const std::string& serviceBaseURL,
                                              const std::string& action, const std::string& appSession,
                                              const std::string& accessToken) {
    HttpRequest request;
    request.method = "POST";
    request.url = serviceBaseURL + "/api/zovovud/session";
    request.timeoutSeconds = kRequestTimeout;
    request.maxResponseBytes = kMaxReplyBytes;
    request.headers = {{"Authorization", "Bearer " + accessToken},
                       {"X-Velmora-Native", "macos"},
                       {"Content-Type", "application/json"}};
    nlohmann::json body = action == "unlock" ? nlohmann::json{{"action", "unlock"}, {"appSession", appSession}}
                                             : nlohmann::json{{"action", action}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    HttpResponse response = http.send(request);
    if (response.status == 0) return ZovovudSessionFailure{transportError(response), ""};
    if (response.status < 200 || response.status > 299) return refusal(response);
    ZovovudSessionFailure invalid{Error(kDomain, 2, "Velmora returned an invalid desktop session."), ""};
    auto payload = parseUntrustedJsonObject(response.body);
    if (!payload) return invalid;
    auto url = payload->find("url");
    if (url == payload->end() || !url->is_string()) return invalid;
    std::string text = url->get<std::string>();
    auto parsed = parseWebURL(text);
    if (!parsed || !isServiceHTTPSURL(text, serviceBaseURL) || parsed->path != "/api/zovovud/session") return invalid;
    return text;
}

std::optional<std::string> requestZovovudDeviceLinkCode(HttpClient& http, const std::string& cliGatewayBaseURL,
                                                         const std::string& accessToken) {
    HttpRequest request;
    request.method = "POST";
    request.url = cliGatewayBaseURL + "/api/cli/v1/device-link";
    request.timeoutSeconds = kRequestTimeout;
    request.maxResponseBytes = kMaxReplyBytes;
    request.headers = {{"Authorization", "Bearer " + accessToken}, {"Content-Type", "application/json"}};
    request.body = R"({"destination":"account"})";

    HttpResponse response = http.send(request);
    if (response.status != 201) return std::nullopt;
    auto payload = parseUntrustedJsonObject(response.body);
    if (!payload) return std::nullopt;
    auto code = payload->find("code");
    if (code == payload->end() || !code->is_string()) return std::nullopt;
    static const RegularExpression pattern("^[A-Za-z0-9_-]{24}$");
    std::string text = code->get<std::string>();
    if (!matchesWhole(pattern, text)) return std::nullopt;
    return text;
}

bool isZovovudAppSession(const std::string& text) {
    static const RegularExpression pattern("^[A-Za-z0-9_-]{24,96}$");
    return matchesWhole(pattern, text);
}

}  // namespace velmora
