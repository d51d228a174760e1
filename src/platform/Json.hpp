#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Nesting deeper than this is refused. nlohmann parses iteratively but copies,
// compares and serialises recursively, so a value nested 100,000 deep would
// overflow a thread's stack the first time it is copied or dumped.
constexpr std::size_t kMaximumJsonDepth = 256;

// Whether the JSON text opens more than `limit` arrays or objects inside each
// other (strings are skipped). Linear, iterative, no allocation.
bool jsonTextNestedDeeperThan(std::string_view text, std::size_t limit = kMaximumJsonDepth);

// The one way to parse JSON that came from outside the process (relay frames,
// device requests, child process lines, HTTP replies, files read back):
// nothing when the text is not JSON or is nested deeper than
// `kMaximumJsonDepth`. Never throws.
std::optional<nlohmann::json> parseUntrustedJson(std::string_view text);

// The same as one value: a discarded value (neither object, array nor
// anything else) when the text is refused.
nlohmann::json untrustedJson(std::string_view text);

// The same, accepting only a JSON object.
std::optional<nlohmann::json> parseUntrustedJsonObject(std::string_view text);

}  // namespace velmora
