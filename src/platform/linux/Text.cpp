#include "platform/Text.hpp"

#include <utf8proc.h>

#include <vector>

namespace velmora {
namespace {

struct CodePoint {
    utf8proc_int32_t value;
    std::size_t offset;
    std::size_t length;
};

// Decodes the text; invalid bytes count as U+FFFD of one byte each.
std::vector<CodePoint> decode(const std::string& text) {
    std::vector<CodePoint> points;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        utf8proc_int32_t value = 0;
        auto n = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
        if (n <= 0) {
            points.push_back({0xFFFD, offset, 1});
            offset += 1;
        } else {
            points.push_back({value, offset, static_cast<std::size_t>(n)});
            offset += static_cast<std::size_t>(n);
        }
    }
    return points;
}

bool isWhiteSpaceOrLineBreak(utf8proc_int32_t c) {
    if (c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85) return true;
    auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Byte offsets where grapheme clusters end.
std::vector<std::size_t> clusterEnds(const std::string& text) {
    auto points = decode(text);
    std::vector<std::size_t> ends;
    utf8proc_int32_t state = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i + 1 == points.size() || utf8proc_grapheme_break_stateful(points[i].value, points[i + 1].value, &state)) {
            ends.push_back(points[i].offset + points[i].length);
        }
    }
    return ends;
}

}  // namespace

bool isValidUTF8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        utf8proc_int32_t value = 0;
        auto n = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

std::string trimmed(const std::string& text) {
    auto points = decode(text);
    std::size_t first = 0;
    while (first < points.size() && isWhiteSpaceOrLineBreak(points[first].value)) ++first;
    std::size_t last = points.size();
    while (last > first && isWhiteSpaceOrLineBreak(points[last - 1].value)) --last;
    if (first == last) return {};
    std::size_t begin = points[first].offset;
    std::size_t end = points[last - 1].offset + points[last - 1].length;
    return text.substr(begin, end - begin);
}

bool isBlank(const std::string& text) { return trimmed(text).empty(); }

std::size_t graphemeCount(const std::string& text) { return clusterEnds(text).size(); }

std::string graphemePrefix(const std::string& text, std::size_t count) {
    if (count == 0) return {};
    auto ends = clusterEnds(text);
    if (ends.size() <= count) return text;
    return text.substr(0, ends[count - 1]);
}

std::string lowercased(const std::string& text) {
    std::string result;
    for (const auto& point : decode(text)) {
        utf8proc_int32_t lower = utf8proc_tolower(point.value);
        utf8proc_uint8_t buffer[4];
        auto n = utf8proc_encode_char(lower, buffer);
        result.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return result;
}

bool containsCaseInsensitive(const std::string& haystack, const std::string& needle) {
    return lowercased(haystack).find(lowercased(needle)) != std::string::npos;
}

bool isWordCharacterAt(const std::string& text, std::size_t offset) {
    if (offset >= text.size()) return false;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + offset;
    utf8proc_int32_t value = 0;
    if (utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &value) <= 0) return false;
    switch (utf8proc_category(value)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_PC:
            return true;
        default:
            return false;
    }
}

}  // namespace velmora
