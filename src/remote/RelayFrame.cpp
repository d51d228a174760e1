#include "remote/RelayFrame.hpp"

#include <nlohmann/json.hpp>

#include "platform/Json.hpp"

namespace velmora {

using nlohmann::json;

std::optional<RelayFrame> parseRelayFrame(std::string_view text) {
    auto frame = parseUntrustedJsonObject(text);
    if (!frame) return std::nullopt;
    auto version = frame->find("v");
    auto type = frame->find("type");
    auto channel = frame->find("channel");
    auto payload = frame->find("payload");
    if (version == frame->end() || !version->is_number_integer() || version->get<long long>() != 1) return std::nullopt;
    if (type == frame->end() || !type->is_string() || type->get<std::string>() != "relay.frame") return std::nullopt;
    if (channel == frame->end() || !channel->is_string() || payload == frame->end() || !payload->is_string()) {
        return std::nullopt;
    }
    return RelayFrame{channel->get<std::string>(), payload->get<std::string>()};
}

std::string relayFrameText(const std::string& channel, const std::string& payload) {
    return json{{"v", 1}, {"type", "relay.frame"}, {"channel", channel}, {"payload", payload}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora
