#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velmora {

// Read-only questions to the user's session bus. Each call opens its own
// connection, waits at most `timeoutSeconds` for each reply and never throws;
// none means the bus or the answer could not be had. Never starts a bus.
class SessionBus {
public:
    virtual ~SessionBus() = default;
    virtual bool reachable() = 0;
    // Whether a name has an owner now, or the bus can start one on demand.
    virtual std::optional<bool> nameAvailable(const std::string& name, double timeoutSeconds) = 0;
    // A boolean property read through org.freedesktop.DBus.Properties.
    virtual std::optional<bool> booleanProperty(const std::string& destination, const std::string& path,
                                                const std::string& interface, const std::string& property,
                                                double timeoutSeconds) = 0;
};

// The session bus named by DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus;
// GIO is opened on first use.
std::unique_ptr<SessionBus> makeSessionBus(std::optional<std::string> address, std::optional<std::string> runtimeDirectory);

}  // namespace velmora
