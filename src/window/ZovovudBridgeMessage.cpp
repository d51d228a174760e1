#include "window/ZovovudBridgeMessage.hpp"

#include "platform/Json.hpp"
#include "platform/Text.hpp"
#include "platform/WebURL.hpp"

namespace velmora {
namespace {

std::optional<std::string> resolveScript(const nlohmann::json& message) {
    try {
        return "window.__velmoraZovovudResolve(" + message.dump() + ");";
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be sent to the page.
        return std::nullopt;
    }
}

}  // namespace

bool isTrustedZovovudFrame(const ScriptMessage& message, std::string_view webViewURL, std::string_view serviceBaseURL) {
    if (!message.isMainFrame) return false;
    if (!isServiceHTTPSURL(webViewURL, serviceBaseURL)) return false;
    auto service = parseWebURL(serviceBaseURL);
    if (!service) return false;
    if (lowercased(message.originScheme) != "https") return false;
    if (lowercased(message.originHost) != service->host) return false;
    int originPort = message.originPort == 0 ? 443 : message.originPort;
    return originPort == service->effectivePort();
}

std::optional<ZovovudBridgeMessage> parseZovovudBridgeMessage(std::string_view body) {
    auto object = parseUntrustedJsonObject(body);
    if (!object) return std::nullopt;
    auto id = object->find("id");
    auto action = object->find("action");
    if (id == object->end() || !id->is_string() || action == object->end() || !action->is_string()) return std::nullopt;
    ZovovudBridgeMessage message;
    message.id = id->get<std::string>();
    message.action = action->get<std::string>();
    if (auto payload = object->find("payload"); payload != object->end()) {
        if (!payload->is_object()) return std::nullopt;
        message.payload = std::move(*payload);
    }
    return message;
}

std::optional<std::string> zovovudReplyScript(const std::string& id, const nlohmann::json& result) {
    return resolveScript({{"id", id}, {"ok", true}, {"result", result}});
}

std::optional<std::string> zovovudRejectScript(const std::string& id, const std::string& message, const std::string& code) {
    return resolveScript({{"id", id}, {"ok", false}, {"error", message}, {"code", code}});
}

}  // namespace velmora
