#pragma once

#include <optional>
#include <string>

namespace velmora {

// Compares dotted numeric versions ("1.10.2" > "1.9"); missing components
// count as 0, so "1.2" equals "1.2.0". Negative, zero or positive like
// strcmp; nothing when either is not a dotted numeric version (at most 8
// components of at most 9 digits each).
std::optional<int> compareDottedVersions(const std::string& a, const std::string& b);

}  // namespace velmora
