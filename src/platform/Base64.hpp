#pragma once

#include <optional>
#include <string>

namespace velmora {

std::string base64Encode(const std::string& bytes);
std::optional<std::string> base64Decode(const std::string& text);
// Base64 with "+" as "-", "/" as "_" and no "=" padding.
std::string base64URLUnpadded(const std::string& bytes);

}  // namespace velmora
