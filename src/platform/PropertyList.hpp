#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// Reads a property list file, XML or binary, whose root is a dictionary, as a
// JSON object: strings, numbers, booleans, arrays and dictionaries map to
// their JSON kinds, data to standard Base64 text and dates to ISO 8601 text.
// Nothing when the file is missing, unreadable, larger than `maximumBytes`,
// not a property list, or its root is not a dictionary.
std::optional<nlohmann::json> readPropertyListDictionary(const std::string& path,
                                                         std::size_t maximumBytes = 1 << 20);

}  // namespace velmora
