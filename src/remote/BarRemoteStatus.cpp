#include "remote/BarRemoteStatus.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Time.hpp"

namespace velmora {

std::string BarRemoteStatus::stateString() const {
    switch (kind) {
        case Kind::offline: return "offline";
        case Kind::checking: return "checking";
        case Kind::accountRequired: return "account-required";
        case Kind::runtimeRequired: return "runtime-required";
        case Kind::installing: return "installing";
        case Kind::starting: return "starting";
        case Kind::online: return "online";
        case Kind::hostedElsewhere: return "hosted-elsewhere";
    }
    return "checking";
}

std::string BarRemoteStatus::detail() const {
    switch (kind) {
        case Kind::offline: return message;
        case Kind::checking: return "Checking the computer connection.";
        case Kind::accountRequired: return "Sign in to connect this computer.";
        case Kind::runtimeRequired: return "Zovovud components are not installed.";
        case Kind::installing: return "Installing Zovovud components.";
        case Kind::starting: return "Connecting this computer.";
        case Kind::online: return "This computer is connected.";
        case Kind::hostedElsewhere: return "Another Velmora application is hosting this computer.";
    }
    return {};
}

nlohmann::json statusValue(const BarRemoteStatus& status) {
    return {{"state", status.stateString()}, {"detail", status.detail()}};
}

std::string remoteStatusDocument(const BarRemoteStatus& status, std::chrono::system_clock::time_point now) {
    nlohmann::json document{{"schema", "velmora.zovovud-remote-status.v1"},
                            {"state", status.stateString()},
                            {"detail", status.detail()},
                            {"updatedAt", iso8601(now)}};
    return document.dump(2) + "\n";
}

namespace RemoteRetryPolicy {

double delay(std::optional<int> statusCode, int attempt) {
    if (statusCode == 401 || statusCode == 403) return 300;
    if (statusCode == 402) return 900;
    int n = std::clamp(attempt, 0, 6);
    return std::min(60.0, 3.0 * std::pow(2.0, n));
}

}  // namespace RemoteRetryPolicy

}  // namespace velmora
