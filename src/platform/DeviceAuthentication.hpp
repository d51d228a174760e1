#pragma once

#include <functional>
#include <optional>

#include "platform/Error.hpp"

namespace velmora {

// Asks the logged-in user to confirm it is them with the desktop's own
// authentication (fingerprint or password, as the system is set up).
class DeviceAuthenticator {
public:
    virtual ~DeviceAuthenticator() = default;
    // Called on the main thread; `completion` runs once, on the main thread,
    // with nothing on success or the reason it failed: domain
    // "VelmoraZovovudAuthentication", code 1 when no authentication can run
    // here, code 2 when the member cancelled. Never blocks the caller.
    virtual void authenticate(const std::string& reason, std::function<void(std::optional<Error>)> completion) = 0;
};

}  // namespace velmora
