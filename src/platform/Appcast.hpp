#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One release in an update feed (RSS 2.0 with the Sparkle namespace).
// Version fields come from the item's elements, else from the enclosure's
// attributes; empty when the feed gives none.
struct AppcastItem {
    std::string title;
    std::string version;             // sparkle:version
    std::string shortVersionString;  // sparkle:shortVersionString
    std::string enclosureURL;
    std::uint64_t length = 0;        // enclosure length in bytes; 0 when absent or malformed
    std::string edSignature;         // sparkle:edSignature, standard Base64
    std::string os;                  // sparkle:os of the enclosure; empty when not given
};

// The largest feed read, in bytes.
inline constexpr std::size_t kMaxAppcastBytes = 1024 * 1024;

// Parses an update feed from the network: untrusted. No document type
// declarations (and so no entities) are accepted, nothing is loaded from the
// network, and the input is limited to kMaxAppcastBytes. Items without an
// enclosure are skipped. Throws Error ("VelmoraUpdater") for anything that is
// not such a feed.
std::vector<AppcastItem> parseAppcast(const std::string& xml);

}  // namespace velmora
