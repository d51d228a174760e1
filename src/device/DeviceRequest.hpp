#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"

namespace velmora {

// A request carried in a relay frame's payload: {"id", "method", "params"}.
struct DeviceRequest {
    nlohmann::json id;      // any JSON value, echoed unchanged
    std::string method;
    nlohmann::json params;  // always an object
};

// The outcome of one device request: a result object or an error.
struct DeviceReply {
    nlohmann::json result;
    std::optional<Error> error;

    static DeviceReply success(nlohmann::json result) { return {std::move(result), std::nullopt}; }
    static DeviceReply failure(Error error) { return {nlohmann::json(), std::move(error)}; }
};

using DeviceCompletion = std::function<void(DeviceReply)>;

// The payload as a device request; nothing when it is not valid JSON, not an
// object, or lacks a string "method" or an "id". An absent or non-object
// "params" becomes an empty object; other keys are ignored.
std::optional<DeviceRequest> parseDeviceRequest(const std::string& payload);

// {"jsonrpc": "2.0", "id", "result"}, or "error" {"code": -32000, "message"}
// with the message cut to 300 characters.
nlohmann::json deviceReplyEnvelope(const nlohmann::json& id, const DeviceReply& reply);

}  // namespace velmora
