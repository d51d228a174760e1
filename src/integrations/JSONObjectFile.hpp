#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/FileSystem.hpp"

namespace velmora {

// Pretty-printed with sorted keys, "/" not escaped, then one line break.
// Throws Error when the value cannot be serialised (text that is not UTF-8,
// nesting too deep to write safely).
std::string serializedJSONObject(const nlohmann::json& object);

// Writes the bytes atomically as a file of mode 0600, creating missing
// folders 0700. Throws Error on failure.
void writeOwnerOnlyFile(FileSystem& files, const std::string& path, const std::string& data);

// Writes `serializedJSONObject(object)` atomically as a 0600 file, creating
// missing folders 0700. Throws Error on failure.
void writeJSONObject(FileSystem& files, const nlohmann::json& object, const std::string& path);

// The file's content when it is a JSON object; nothing when it is missing,
// unreadable, nested too deeply to handle safely, or anything else.
std::optional<nlohmann::json> readJSONObject(const FileSystem& files, const std::string& path);

}  // namespace velmora
