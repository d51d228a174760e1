#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/WebView.hpp"

namespace velmora {

// The handler name the page posts to.
inline constexpr const char* kZovovudMessageHandlerName = "velmoraZovovud";

// One request from the page: {id, action, payload}.
struct ZovovudBridgeMessage {
    std::string id;
    std::string action;
    nlohmann::json payload = nlohmann::json::object();
};

// Only the main frame of an https page from the service's origin (scheme,
// host and port) may drive the bridge: the frame that posted must be the main
// frame, its security origin must be the service's, and so must the origin of
// the URL the web view currently shows.
bool isTrustedZovovudFrame(const ScriptMessage& message, std::string_view webViewURL, std::string_view serviceBaseURL);

// The request in a message body (untrusted JSON): an object with a string
// `id`, a string `action` and, when present, an object `payload` (an empty
// object when absent). Anything else is nothing.
std::optional<ZovovudBridgeMessage> parseZovovudBridgeMessage(std::string_view body);

// The script that settles the page's promise: "window.__velmoraZovovudResolve(" + JSON + ");".
// Nothing when the reply cannot be serialised.
std::optional<std::string> zovovudReplyScript(const std::string& id, const nlohmann::json& result);
std::optional<std::string> zovovudRejectScript(const std::string& id, const std::string& message, const std::string& code);

}  // namespace velmora
