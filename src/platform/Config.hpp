#pragma once

#include <string>

namespace velmora {

class Environment;

// Process-wide settings, fixed at start: built-in defaults, overridden by
// VELMORA_SERVICE_URL and VELMORA_CLI_GATEWAY_URL (any scheme).
struct Config {
    std::string serviceBaseURL;
    std::string cliGatewayBaseURL;

    static Config fromEnvironment(const Environment& environment);
    // The service base URL followed by "/codex/install.sh".
    std::string installScriptURL() const;
};

}  // namespace velmora
