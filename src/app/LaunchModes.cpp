#include "app/LaunchModes.hpp"

#include <iostream>

namespace velmora {

std::optional<LaunchMode> commandLineLaunchMode(const Environment& environment) {
    if (environment.get("VELMORA_ROUTER_TEST_ACTION")) return LaunchMode::routerTest;
    if (environment.get("CLAUDE_HELPER_CONTEXT")) return LaunchMode::credentialHelper;
    return std::nullopt;
}

int runRouterTestMode(Environment&) {
    std::cerr << "The Claude Zovovud router is not available in this build.\n";
    return 1;
}

int runCredentialHelperMode(Environment&) {
    std::cerr << "Velmora Zovovud could not resolve an access pass.\n";
    return 1;
}

}  // namespace velmora
