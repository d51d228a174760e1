#pragma once

#include <optional>
#include <string>

namespace velmora {

// Compares dotted numeric versions ("1.10.2" > "1.9"); missing components
// count as 0, so "1.2" equals "1.2.0". Negative, zero or positive like
// strcmp; nothing when either is not a dotted numeric version (at most 8
// components of at most 9 digits each).
std::optional<int> compareDottedVersions(const std::string& a, const std::string& b);

// The first word of `text` that starts with a digit, up to the first character
// that is neither a digit nor a dot: "0.169.0" of "codex-cli 0.169.0", "2.1.328"
// of "2.1.328 (Claude Code)"; empty when there is none.
std::string firstVersionWord(const std::string& text);

}  // namespace velmora
