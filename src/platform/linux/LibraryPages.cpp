#include "platform/linux/LibraryPages.hpp"

#include <sys/mman.h>

#include <charconv>
#include <fstream>
#include <sstream>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace velmora {
namespace {

struct Mapping {
    AddressRange range;
    bool candidate = false;
    bool dirty = false;
    bool anonymousCounted = false;
};

bool parseHex(std::string_view text, std::uintptr_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "start-end perms offset dev inode   path"; nothing for any other line.
bool parseHeader(std::string_view line, const std::vector<std::string>& prefixes, Mapping& mapping) {
    auto dash = line.find('-');
    auto space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return false;
    if (!parseHex(line.substr(0, dash), mapping.range.start)) return false;
    if (!parseHex(line.substr(dash + 1, space - dash - 1), mapping.range.end)) return false;
    if (mapping.range.end <= mapping.range.start) return false;
    std::string_view perms = line.substr(space + 1, 4);
    auto slash = line.find('/');
    mapping.candidate = false;
    mapping.dirty = false;
    if (perms.size() != 4 || perms[0] != 'r' || perms[1] != '-' || slash == std::string_view::npos) return true;
    std::string_view name = baseName(line.substr(slash));
    for (const auto& prefix : prefixes) {
        if (!prefix.empty() && name.starts_with(prefix)) mapping.candidate = true;
    }
    return true;
}

}  // namespace

std::vector<AddressRange> cleanLibraryMappings(std::string_view smaps, const std::vector<std::string>& libraryPrefixes) {
    std::vector<AddressRange> clean;
    Mapping current;
    bool inMapping = false;
    auto finish = [&] {
        if (inMapping && current.candidate && current.anonymousCounted && !current.dirty) clean.push_back(current.range);
    };
    while (!smaps.empty()) {
        auto newline = smaps.find('\n');
        std::string_view line = smaps.substr(0, newline);
        smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);
        Mapping next;
        if (parseHeader(line, libraryPrefixes, next)) {
            finish();
            current = next;
            inMapping = true;
            continue;
        }
        // "Anonymous:" counts pages copied on write; "Private_Dirty:" also
        // pages written in place. Either means the mapping is not clean, and
        // a mapping whose "Anonymous:" was never read is not known to be.
        for (std::string_view field : {std::string_view("Anonymous:"), std::string_view("Private_Dirty:")}) {
            if (!line.starts_with(field)) continue;
            std::string_view value = line.substr(field.size());
            auto digits = value.find_first_of("0123456789");
            std::size_t kilobytes = 0;
            if (digits == std::string_view::npos ||
                std::from_chars(value.data() + digits, value.data() + value.size(), kilobytes).ec != std::errc() ||
                kilobytes != 0) {
                current.dirty = true;
            } else if (field == "Anonymous:") {
                current.anonymousCounted = true;
            }
        }
    }
    finish();
    return clean;
}

std::size_t handBackCleanLibraryPages(const std::vector<std::string>& libraryPrefixes) {
    std::ifstream file("/proc/self/smaps");
    if (!file) return 0;
    std::ostringstream text;
    text << file.rdbuf();
    std::size_t advised = 0;
    for (const auto& range : cleanLibraryMappings(text.str(), libraryPrefixes)) {
        if (::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_PAGEOUT) == 0) {
            advised += range.end - range.start;
        }
    }
    return advised;
}

}  // namespace velmora
