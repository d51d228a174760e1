#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A signed list of the files a folder must hold, each with its SHA-256 and
// permission bits, bound to a subject (an update's version, a bundle's
// identifier). One text format serves updates and the Tavik bundle:
//
//   <format>\n                       "velmora-update-v1" or "tavik-bundle-v2"
//   <key> <subject>\n                "version 1.2.0" / "identifier app.velmora.tavik"
//   <mode> <sha256> <path>\n         one per file, at least one, paths strictly ascending
//   ed25519 <signature>\n            standard Base64 of the 64-byte signature
//
// The signature covers every byte before its line. <mode> is four octal
// digits of permission bits without write for group or others (at most
// 0755); <sha256> is 64 lower-case hex
// digits; <path> is relative to the folder's root: components of printable
// ASCII (space included) joined by "/", no empty, "." or ".." component, at
// most 1,024 bytes. The subject is 1 to 128 characters of "A-Z a-z 0-9 . _ + -".
// Nothing else is accepted: no blank lines, no CR, nothing after the signature.
struct ManifestFile {
    std::string path;
    unsigned mode = 0;
    std::string sha256;  // lower-case hex

    bool operator==(const ManifestFile&) const = default;
};

struct SignedManifest {
    std::string format;
    std::string subject;
    std::vector<ManifestFile> files;  // ascending by path
    std::string signedText;           // the bytes the signature covers
    std::string signature;            // raw bytes

    const ManifestFile* find(std::string_view path) const;
};

inline constexpr const char* kUpdateManifestFormat = "velmora-update-v1";
inline constexpr const char* kTavikBundleManifestFormat = "tavik-bundle-v2";
// Where each manifest lives: at the top of an update's archive (it is not
// unpacked into the version's folder), and inside the Tavik bundle.
inline constexpr const char* kUpdateManifestPath = "velmora-update.manifest";
inline constexpr const char* kTavikBundleManifestPath = "Contents/_CodeSignature/linux-manifest";
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxManifestFiles = 10000;

// The signed part of a manifest, with the files sorted by path. Throws Error
// ("VelmoraManifest") for an unknown format, a bad subject, path, mode or
// digest, a path given twice, or no file at all.
std::string manifestText(const std::string& format, const std::string& subject, std::vector<ManifestFile> files);

// `text` followed by its signature line.
std::string signedManifestText(const std::string& text, const std::string& signature);

// The manifest in `text`, or nothing when it breaks any rule above.
// The signature is decoded but not checked.
std::optional<SignedManifest> parseSignedManifest(std::string_view text);

// The manifest in `text` when it parses, is of `format` and is signed by
// `publicKey` (32 raw bytes).
std::optional<SignedManifest> verifiedManifest(std::string_view text, const std::string& format,
                                               const std::string& publicKey);

}  // namespace velmora
