#pragma once

#include <optional>
#include <string>

#include "platform/Process.hpp"

namespace velmora {

// The process environment and the user's account facts.
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    virtual EnvironmentMap all() const = 0;
    // $HOME, or the password database's home folder when HOME is unset or empty.
    virtual std::string homeDirectory() const = 0;
    virtual std::string userName() const = 0;
    // Absolute path of the running executable.
    virtual std::string executablePath() const = 0;
};

}  // namespace velmora
