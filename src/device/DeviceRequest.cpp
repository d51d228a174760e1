#include "device/DeviceRequest.hpp"

#include "platform/Text.hpp"
#include "platform/Json.hpp"

namespace velmora {

using nlohmann::json;

std::optional<DeviceRequest> parseDeviceRequest(const std::string& payload) {
    json value = untrustedJson(payload);
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    auto method = value.find("method");
    if (id == value.end() || method == value.end() || !method->is_string()) return std::nullopt;
    auto params = value.find("params");
    return DeviceRequest{*id, method->get<std::string>(),
                         params != value.end() && params->is_object() ? *params : json::object()};
}

json deviceReplyEnvelope(const json& id, const DeviceReply& reply) {
    json envelope = {{"jsonrpc", "2.0"}, {"id", id}};
    if (reply.error) {
        envelope["error"] = {{"code", -32000}, {"message", graphemePrefix(reply.error->message, 300)}};
    } else {
        envelope["result"] = reply.result;
    }
    return envelope;
}

}  // namespace velmora
