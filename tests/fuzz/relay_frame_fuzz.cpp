// Relay text → frame → device request → reply envelope, as the relay handles
// every message it receives: nothing may crash, and what it sends back must
// serialise.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "device/DeviceRequest.hpp"
#include "platform/Error.hpp"
#include "remote/RelayFrame.hpp"

namespace {

std::string serialised(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = parseRelayFrame(text);
    if (!frame) return 0;

    // A frame forwarded unchanged reads back as itself.
    auto echoed = parseRelayFrame(relayFrameText(frame->channel, frame->payload));
    FUZZ_CHECK(echoed && echoed->channel == frame->channel && echoed->payload == frame->payload);

    auto request = parseDeviceRequest(frame->payload);
    if (!request) return 0;
    FUZZ_CHECK(request->params.is_object());

    auto success = deviceReplyEnvelope(request->id, DeviceReply::success(request->params));
    auto failure = deviceReplyEnvelope(request->id, DeviceReply::failure(Error("VelmoraFuzz", 1, request->method)));
    std::string successText = serialised(success);
    std::string failureText = serialised(failure);
    FUZZ_CHECK(!successText.empty() && !failureText.empty());
    relayFrameText(frame->channel, successText);
    relayFrameText(frame->channel, failureText);
    return 0;
}
