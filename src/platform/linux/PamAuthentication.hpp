#pragma once

#include <string>

#include "platform/SecretBuffer.hpp"

namespace velmora {

// Which PAM stack confirms the member's password.
struct PamOptions {
    // The program's own service: its file, shipped with a system install,
    // includes the system's common auth and account stacks. Where it is
    // missing (a per-user install), libpam uses the system's "other" stack,
    // which on Debian is the same common stacks.
    std::string service = "velmora-zovovud";
    // A folder to read the service from instead of the system's; empty: the
    // system's. For tests.
    std::string configDirectory;
};

enum class PamOutcome {
    authenticated,
    rejected,     // the password was not accepted
    unavailable,  // libpam or the service could not run, or the account is not usable
};

// libpam can be opened (on first use, so the command-line modes never map it).
bool pamAvailable();

// Runs the service's authentication and account stacks for `user`, answering
// every hidden prompt with `password`, and wipes and empties `password`
// before returning. Blocks (modules may delay after a failure): never on the
// main thread. The password is never written anywhere else.
PamOutcome pamAuthenticate(const PamOptions& options, const std::string& user, SecretBuffer& password);

}  // namespace velmora
