#pragma once

#include <string>

namespace velmora {

// A random version 4 UUID in upper case, like "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuidString();
// Cryptographically secure random bytes; throws Error when none are available.
std::string secureRandomBytes(std::size_t count);

}  // namespace velmora
