#include "integrations/JSONObjectFile.hpp"

#include <utility>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

constexpr const char* kDomain = "VelmoraJSONFile";
// Copying and serialising a JSON value recurse once per level of nesting;
// real documents stay far below these.
constexpr std::size_t kMaximumDepth = 512;

bool nestedDeeperThan(const nlohmann::json& root, std::size_t limit) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

std::string serializedJSONObject(const nlohmann::json& object) {
    if (!object.is_object()) throw Error(kDomain, 1, "The document could not be saved because it is not a JSON object.");
    if (nestedDeeperThan(object, kMaximumDepth)) {
        throw Error(kDomain, 1, "The document could not be saved because it is nested too deeply.");
    }
    try {
        return object.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        throw Error(kDomain, 1, "The document could not be saved because it holds text that is not valid UTF-8.");
    }
}

void writeOwnerOnlyFile(FileSystem& files, const std::string& path, const std::string& data) {
    files.writeFileAtomically(path, data, 0600, 0700);
    files.setPermissions(path, 0600);
}

void writeJSONObject(FileSystem& files, const nlohmann::json& object, const std::string& path) {
    writeOwnerOnlyFile(files, path, serializedJSONObject(object));
}

std::optional<nlohmann::json> readJSONObject(const FileSystem& files, const std::string& path) {
    auto content = files.readFile(path);
    if (!content) return std::nullopt;
    return parseUntrustedJsonObject(*content);
}

}  // namespace velmora
