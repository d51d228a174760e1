#pragma once

#include <optional>

#include "platform/Environment.hpp"

namespace velmora {

enum class LaunchMode { routerTest, credentialHelper };

// The command-line mode the environment asks for, if any: the router test
// mode (VELMORA_ROUTER_TEST_ACTION) wins over the credential helper mode
// (CLAUDE_HELPER_CONTEXT, present with any value, even empty).
std::optional<LaunchMode> commandLineLaunchMode(const Environment& environment);

// Each returns the process's exit status; neither starts a main loop, a queue
// thread or any user interface.
int runRouterTestMode(Environment& environment);
int runCredentialHelperMode(Environment& environment);

// `velmora-zovovud doctor`: prints the checks' table (or JSON) and ends the
// process with 0 when every check holds, 1 otherwise. Changes nothing.
[[noreturn]] void runDoctorMode(Environment& environment, bool json);

}  // namespace velmora
