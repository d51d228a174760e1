#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

// "2026-12-12T14:58:11Z": UTC, no fractional seconds.
std::string iso8601(std::chrono::system_clock::time_point time);
// Parses the same form (fractions and offsets accepted).
std::optional<std::chrono::system_clock::time_point> parseISO8601(const std::string& text);

}  // namespace velmora
