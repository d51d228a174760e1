#include "remote/VelmoraRemotePairingAPI.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/Text.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

constexpr const char* kDomain = "VelmoraBarRemotePairing";
constexpr const char* kPath = "/api/remote/account";
constexpr double kStatusTimeout = 12;
constexpr double kSignOutTimeout = 15;
constexpr const char* kStatusFallback = "Velmora could not check this Velmora Zovovud account.";
constexpr const char* kSignOutFallback = "Velmora Zovovud could not sign out.";
// An account status or an error sentence; a longer reply is a misbehaving
// service and ends as a failed request.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

HttpRequest accountRequest(const std::string& serviceBaseURL, const std::string& method, const std::string& accessToken,
                           const nlohmann::json& body, double timeout) {
    HttpRequest request;
    request.method = method;
    request.url = serviceBaseURL + kPath;
    request.headers = {{"Authorization", "Bearer " + accessToken},
                       {"X-Velmora-Zovovud-Access", accessToken},
                       {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.timeoutSeconds = timeout;
    request.maxResponseBytes = kMaxReplyBytes;
    return request;
}

// The HTTP client's failure when no reply arrived at all.
Error transportError(const HttpResponse& response) {
    if (response.timedOut) return Error("NSURLErrorDomain", -1001, "The request timed out.");
    std::string message = response.transportError.empty() ? "The request failed" : response.transportError;
    if (message.back() != '.') message += '.';
    return Error("NSURLErrorDomain", -1, message);
}

Error apiError(const HttpResponse& response, const std::string& fallback) {
    std::string message = fallback;
    auto json = untrustedJson(response.body);
    if (json.is_object()) {
        auto error = json.find("error");
        if (error != json.end() && error->is_string()) message = error->get<std::string>();
    }
    return Error(kDomain, response.status > 0 ? static_cast<int>(response.status) : 1, message);
}

bool isSuccess(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

std::optional<BarRemoteAccountStatus> decodeAccount(const std::string& body) {
    auto json = untrustedJson(body);
    if (!json.is_object()) return std::nullopt;
    auto signedIn = json.find("signedIn");
    if (signedIn == json.end() || !signedIn->is_boolean()) return std::nullopt;
    BarRemoteAccountStatus status{signedIn->get<bool>(), std::nullopt};
    auto username = json.find("username");
    if (username != json.end() && !username->is_null()) {
        if (!username->is_string()) return std::nullopt;
        std::string name = trimmed(username->get<std::string>());
        if (!name.empty()) status.username = name;
    }
    return status;
}

// Sends on the global queue and hands the outcome to the main queue; the
// completion is moved into exactly one main-queue task.
template <typename Result>
void perform(Platform& platform, HttpRequest request, std::function<Result(const HttpResponse&)> interpret,
             std::function<void(const Result&)> completion) {
    HttpClient& http = platform.http;
    Queue& main = platform.dispatch.main();
    platform.dispatch.global().async([&http, &main, request = std::move(request), interpret = std::move(interpret),
                                      completion = std::move(completion)]() mutable {
        auto result = std::make_shared<Result>(interpret(http.send(request)));
        main.async([result, completion = std::move(completion)] { completion(*result); });
    });
}

HttpRequest accountStatusRequest(const std::string& serviceBaseURL, const std::string& accessToken) {
    return accountRequest(serviceBaseURL, "POST", accessToken, {{"action", "status"}, {"zovovudAccess", accessToken}},
                          kStatusTimeout);
}

VelmoraRemotePairingAPI::AccountStatusResult accountStatusResult(const HttpResponse& response) {
    if (response.status == 0) return transportError(response);
    if (!isSuccess(response)) return apiError(response, kStatusFallback);
    if (auto status = decodeAccount(response.body)) return *status;
    return apiError(response, kStatusFallback);
}

}  // namespace

void VelmoraRemotePairingAPI::accountStatus(Platform& platform, const std::string& accessToken,
                                            AccountStatusCompletion completion) {
    perform<AccountStatusResult>(platform, accountStatusRequest(platform.config.serviceBaseURL, accessToken),
                                 &accountStatusResult, std::move(completion));
}

VelmoraRemotePairingAPI::AccountStatusResult VelmoraRemotePairingAPI::accountStatusNow(
    HttpClient& http, const std::string& serviceBaseURL, const std::string& accessToken) {
    return accountStatusResult(http.send(accountStatusRequest(serviceBaseURL, accessToken)));
}

void VelmoraRemotePairingAPI::signOut(Platform& platform, const std::string& accessToken, const std::string& deviceId,
                                      SignOutCompletion completion) {
    auto request = accountRequest(platform.config.serviceBaseURL, "DELETE", accessToken, {{"deviceId", deviceId}, {"zovovudAccess", accessToken}},
                                  kSignOutTimeout);
    perform<std::optional<Error>>(
        platform, std::move(request),
        [](const HttpResponse& response) -> std::optional<Error> {
            if (response.status == 0) return transportError(response);
            if (!isSuccess(response)) return apiError(response, kSignOutFallback);
            return std::nullopt;
        },
        std::move(completion));
}

}  // namespace velmora
