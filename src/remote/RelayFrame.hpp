#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// {"v": 1, "type": "relay.frame", "channel", "payload"}: every text message on
// the relay connection, both ways.
struct RelayFrame {
    std::string channel;
    std::string payload;
};

// The frame in the text; nothing when the text is not a JSON object (or is
// nested too deeply), has another "v" or "type", or lacks a string "channel"
// or "payload".
std::optional<RelayFrame> parseRelayFrame(std::string_view text);

// The frame serialised compactly.
std::string relayFrameText(const std::string& channel, const std::string& payload);

}  // namespace velmora
