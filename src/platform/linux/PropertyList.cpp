#include "platform/PropertyList.hpp"

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include "platform/Base64.hpp"
#include "platform/Time.hpp"

namespace velmora {
namespace {

// Deeper structures are cut off: nothing the program reads lies that deep,
// and the conversion recurses.
constexpr int kMaximumDepth = 64;
// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

struct MallocFree {
    void operator()(void* pointer) const { std::free(pointer); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

std::uint64_t bigEndian(const std::string& bytes, std::size_t offset, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// libplist 2.2 aborts (an assert) when asked for a key or string whose UTF-16
// text holds U+0000: the length it keeps counts past the NUL that strlen
// stops at. A binary property list with such a string, or with an object
// table this scan cannot follow, is refused before libplist parses it.
bool binaryPropertyListIsSafe(const std::string& bytes) {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return true;  // too short for libplist to accept
    std::size_t trailer = bytes.size() - kTrailer;
    std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    std::uint64_t objectCount = bigEndian(bytes, trailer + 8, 8);
    std::uint64_t tableOffset = bigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || tableOffset > trailer) return false;
    if (objectCount > (trailer - tableOffset) / offsetSize) return false;
    for (std::uint64_t i = 0; i < objectCount; ++i) {
        std::uint64_t object = bigEndian(bytes, tableOffset + i * offsetSize, offsetSize);
        if (object >= trailer) return false;
        auto marker = static_cast<unsigned char>(bytes[object]);
        if ((marker >> 4) != 0x6) continue;  // only UTF-16 strings
        std::uint64_t units = marker & 0x0F;
        std::uint64_t text = object + 1;
        if (units == 0x0F) {
            if (text >= trailer) return false;
            auto sizeMarker = static_cast<unsigned char>(bytes[text]);
            std::size_t sizeBytes = std::size_t{1} << (sizeMarker & 0x0F);
            if ((sizeMarker >> 4) != 0x1 || sizeBytes > 8 || text + 1 + sizeBytes > trailer) return false;
            units = bigEndian(bytes, text + 1, sizeBytes);
            text += 1 + sizeBytes;
        }
        if (units > (trailer - text) / 2) return false;
        for (std::uint64_t unit = 0; unit < units; ++unit) {
            if (bytes[text + 2 * unit] == 0 && bytes[text + 2 * unit + 1] == 0) return false;
        }
    }
    return true;
}

std::optional<std::string> readAtMost(const std::string& path, std::size_t maximumBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    char chunk[8192];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (content.size() > maximumBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return content;
}

nlohmann::json toJSON(plist_t node, int depth) {
    if (!node || depth > kMaximumDepth) return nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            // libplist 2.2 keeps every integer as 64 unsigned bits; a
            // negative one comes back in two's complement.
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            if (value > static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(value);
            }
            return value;
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_STRING: {
            // By pointer and length: plist_get_string_val asserts when the two disagree.
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return text ? std::string(text, length) : std::string();
        }
        case PLIST_DATA: {
            char* raw = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &raw, &length);
            MallocText data(raw);
            return base64Encode(data ? std::string(data.get(), length) : std::string());
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return iso8601(std::chrono::system_clock::time_point(
                std::chrono::seconds(kReferenceDateUnixSeconds + seconds)));
        }
        case PLIST_ARRAY: {
            nlohmann::json array = nlohmann::json::array();
            uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) array.push_back(toJSON(plist_array_get_item(node, i), depth + 1));
            return array;
        }
        case PLIST_DICT: {
            nlohmann::json object = nlohmann::json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            if (!iterator) return object;
            for (;;) {
                char* rawKey = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &rawKey, &value);
                MallocText key(rawKey);
                if (!value) break;
                if (key) object[std::string(key.get())] = toJSON(value, depth + 1);
            }
            std::free(iterator);
            return object;
        }
        default: return nullptr;
    }
}

}  // namespace

std::optional<nlohmann::json> readPropertyListDictionary(const std::string& path, std::size_t maximumBytes) {
    auto content = readAtMost(path, maximumBytes);
    if (!content || content->empty()) return std::nullopt;
    if (content->compare(0, 8, "bplist00") == 0 && !binaryPropertyListIsSafe(*content)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(content->data(), static_cast<uint32_t>(content->size()), &root);
    if (!root) return std::nullopt;
    std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return toJSON(root, 0);
}

}  // namespace velmora
