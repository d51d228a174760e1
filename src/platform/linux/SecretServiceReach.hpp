#pragma once

#include "platform/Environment.hpp"

namespace velmora {

// True when `secret-tool lookup` is certain to find no Secret Service: the
// secret-tool our PATH names is Debian's (a libsecret client, which needs the
// session bus) and the environment names no session bus it could use (none,
// "disabled:", the address this program sets when there is none, or a socket
// that is not there). Checked without starting anything; a wrapper or any
// other secret-tool first on the PATH is never judged.
bool secretToolCannotReachASecretService(const Environment& environment);

}  // namespace velmora
