#include "platform/UpdateArchive.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "platform/Error.hpp"

namespace velmora {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxFiles = 256;

[[noreturn]] void refuse() {
    throw Error("VelmoraUpdater", 1, "The update could not be verified and was not installed.");
}

// A NUL- or space-terminated octal field.
std::optional<std::uint64_t> octal(std::string_view field) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    std::size_t digits = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; i < field.size(); ++i) {
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    }
    return value;
}

std::string_view cString(std::string_view field) { return field.substr(0, field.find('\0')); }

bool checksumMatches(std::string_view header) {
    auto recorded = octal(header.substr(148, 8));
    if (!recorded) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    }
    return sum == *recorded;
}

// The path below the version's folder, or nothing when it is not a plain relative path.
std::optional<std::string> plainPath(std::string name) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") return std::string();
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string_view component(name.data() + start, end - start);
        if (component.empty() || component == "." || component == "..") return std::nullopt;
        for (char c : component) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
            if (!plain) return std::nullopt;
        }
        start = end + 1;
    }
    return name;
}

}  // namespace

std::vector<UpdateArchiveFile> readUpdateArchive(std::string_view archive) {
    std::vector<UpdateArchiveFile> files;
    std::set<std::string> seen;
    std::size_t offset = 0;
    bool ended = false;
    while (offset + kBlock <= archive.size()) {
        std::string_view header = archive.substr(offset, kBlock);
        offset += kBlock;
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
            ended = true;
            break;
        }
        if (!header.substr(257, 5).starts_with("ustar") || !checksumMatches(header)) refuse();
        auto size = octal(header.substr(124, 12));
        auto mode = octal(header.substr(100, 8));
        if (!size || !mode) refuse();
        std::string name(cString(header.substr(0, 100)));
        // Only the POSIX header has a prefix field; GNU's keeps other data there.
        if (header.substr(257, 6) == std::string_view("ustar\0", 6)) {
            std::string prefix(cString(header.substr(345, 155)));
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        auto path = plainPath(name);
        if (!path) refuse();
        char type = header[156];
        if (type == '5') {
            if (*size != 0) refuse();
            continue;
        }
        if ((type != '0' && type != '\0') || path->empty()) refuse();
        if (*size > archive.size() - offset) refuse();
        if (files.size() == kMaxFiles || !seen.insert(*path).second) refuse();
        files.push_back({*path, (*mode & 0111) != 0, std::string(archive.substr(offset, *size))});
        offset += (*size + kBlock - 1) / kBlock * kBlock;
    }
    if (!ended || !seen.contains("velmora-zovovud")) refuse();
    return files;
}

}  // namespace velmora
