#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "remote/BarRemoteAccountStatus.hpp"

namespace velmora {

// What the window needs of the application. Every call on the main thread;
// each returns at once.
class VelmoraZovovudWindowDelegate {
public:
    virtual ~VelmoraZovovudWindowDelegate() = default;
    virtual nlohmann::json zovovudIntegrationStatus() = 0;
    // `target` is "codex" or "claude".
    virtual void zovovudSetIntegration(const std::string& target, bool enabled) = 0;
    virtual void zovovudDidRequestSignOut() = 0;
    // The service's answer about the account after the page reported a
    // sign-in, for the remote connection's signed-in handling.
    virtual void zovovudAccountStatusDidArrive(const std::variant<BarRemoteAccountStatus, Error>& outcome) = 0;
};

}  // namespace velmora
