#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/BarRemoteAccountStatus.hpp"

namespace velmora {

// The remote connection's status.
struct BarRemoteStatus {
    enum class Kind { offline, checking, accountRequired, runtimeRequired, installing, starting, online, hostedElsewhere };
    Kind kind = Kind::checking;
    std::string message;  // `offline` only

    static BarRemoteStatus offline(std::string message) { return {Kind::offline, std::move(message)}; }
    static BarRemoteStatus checking() { return {Kind::checking, {}}; }
    static BarRemoteStatus accountRequired() { return {Kind::accountRequired, {}}; }
    static BarRemoteStatus runtimeRequired() { return {Kind::runtimeRequired, {}}; }
    static BarRemoteStatus installing() { return {Kind::installing, {}}; }
    static BarRemoteStatus starting() { return {Kind::starting, {}}; }
    static BarRemoteStatus online() { return {Kind::online, {}}; }
    static BarRemoteStatus hostedElsewhere() { return {Kind::hostedElsewhere, {}}; }

    // "offline", "checking", "account-required", … as the status file and the window show them.
    std::string stateString() const;
    std::string detail() const;
    // True while hosting is being set up or running (installing, starting, online).
    bool isActive() const { return kind == Kind::installing || kind == Kind::starting || kind == Kind::online; }

    bool operator==(const BarRemoteStatus&) const = default;
};

// {"state", "detail"}.
nlohmann::json statusValue(const BarRemoteStatus& status);

// The status file's text: the four keys sorted, pretty-printed, one trailing line break.
std::string remoteStatusDocument(const BarRemoteStatus& status, std::chrono::system_clock::time_point now);

// Reconnect delays of the relay, in seconds.
namespace RemoteRetryPolicy {
double delay(std::optional<int> statusCode, int attempt);
}

}  // namespace velmora
