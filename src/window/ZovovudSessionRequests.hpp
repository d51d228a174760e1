#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/Error.hpp"
#include "platform/Http.hpp"

namespace velmora {

// A refused session request: the error the page or the bootstrap sees and
// the service's own code for it ("VelmoraCode"; empty when it gave none).
struct ZovovudSessionFailure {
    Error error;
    std::string velmoraCode;
};

using ZovovudSessionResult = std::variant<std::string, ZovovudSessionFailure>;

// Asks the service for a one-time session URL: POST serviceBaseURL +
// "/api/zovovud/session" with {"action": "session"} or, for "unlock",
// {"action": "unlock", "appSession": …}, 15 seconds, no cookies or cache.
// The URL must be https on the service's origin with the path
// "/api/zovovud/session". Errors are in the domain "VelmoraZovovudSession":
// code 2 for an unusable success reply, the HTTP status otherwise; a
// transport failure comes as the HTTP client's. Blocking; never on the main thread.
ZovovudSessionResult requestZovovudSessionURL(HttpClient& http, const std::string& serviceBaseURL,
                                              const std::string& action, const std::string& appSession,
                                              const std::string& accessToken);

// Asks the CLI gateway for a code that links this computer's pass to the
// member's account: POST cliGatewayBaseURL + "/api/cli/v1/device-link" with
// {"destination":"account"}, 15 seconds. Only a 201 reply whose `code` is 24
// URL-safe characters counts. Blocking; never on the main thread.
std::optional<std::string> requestZovovudDeviceLinkCode(HttpClient& http, const std::string& cliGatewayBaseURL,
                                                         const std::string& accessToken);

// The whole text is 24 to 96 characters of A–Z, a–z, 0–9, "_" and "-".
bool isZovovudAppSession(const std::string& text);

}  // namespace velmora
