#pragma once

#include <optional>
#include <string>

namespace velmora {

// Whether the service reports a signed-in account for this computer, and its
// user name (trimmed; absent when missing or blank).
struct BarRemoteAccountStatus {
    bool signedIn = false;
    std::optional<std::string> username;
    bool operator==(const BarRemoteAccountStatus&) const = default;
};

}  // namespace velmora
