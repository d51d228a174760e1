#pragma once

#include "platform/Environment.hpp"

namespace velmora {

// The real process environment, read when asked.
class LinuxEnvironment final : public Environment {
public:
    std::optional<std::string> get(const std::string& name) const override;
    EnvironmentMap all() const override;
    std::string homeDirectory() const override;
    std::string userName() const override;
    std::string executablePath() const override;
};

// The user's login shell from the password database; /bin/sh when the
// database names none, or a shell that refuses logins.
std::string loginShellPath();

// The computer's user-visible name: PRETTY_HOSTNAME from /etc/machine-info,
// else the host name.
std::string localComputerName();

}  // namespace velmora
