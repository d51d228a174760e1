#include "platform/SignedManifest.hpp"

#include <algorithm>

#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/Error.hpp"

namespace velmora {
namespace {

constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxSubjectBytes = 128;
constexpr std::size_t kSignatureBytes = 64;
// "ed25519 " and the 88 Base64 characters of a signature, then LF.
constexpr std::size_t kSignatureLineBytes = 8 + 88 + 1;

// The key of the subject line for each known format.
std::optional<std::string_view> subjectKey(std::string_view format) {
    if (format == kUpdateManifestFormat) return "version";
    if (format == kTavikBundleManifestFormat) return "identifier";
    return std::nullopt;
}

bool validSubject(std::string_view subject) {
    if (subject.empty() || subject.size() > kMaxSubjectBytes) return false;
    return std::all_of(subject.begin(), subject.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

bool validPath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        for (char c : component) {
            if (c < 0x20 || c > 0x7e) return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool validDigest(std::string_view digest) {
    return digest.size() == 64 &&
           std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Permission bits only, and none that lets group or others write: the
// files are written with these bits as they are.
bool validMode(unsigned mode) { return (mode & ~0755u) == 0; }

std::optional<unsigned> parseMode(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    unsigned mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    if (!validMode(mode)) return std::nullopt;
    return mode;
}

std::string formatMode(unsigned mode) {
    std::string text = "0000";
    for (int i = 3; i >= 0; --i, mode /= 8) text[static_cast<std::size_t>(i)] = static_cast<char>('0' + mode % 8);
    return text;
}

[[noreturn]] void invalid(const std::string& what) {
    throw Error("VelmoraManifest", 1, "The manifest could not be written: " + what + ".");
}

// Splits off the next LF-ended line; nothing when there is no LF.
std::optional<std::string_view> nextLine(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
}

}  // namespace

const ManifestFile* SignedManifest::find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const ManifestFile& file, std::string_view p) { return file.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
}

std::string manifestText(const std::string& format, const std::string& subject, std::vector<ManifestFile> files) {
    auto key = subjectKey(format);
    if (!key) invalid("unknown format");
    if (!validSubject(subject)) invalid("bad " + std::string(*key));
    if (files.empty() || files.size() > kMaxManifestFiles) invalid("no files, or too many");
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::string text = format + "\n" + std::string(*key) + " " + subject + "\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        if (!validPath(file.path)) invalid("bad path \"" + file.path + "\"");
        if (i > 0 && files[i - 1].path == file.path) invalid("path given twice \"" + file.path + "\"");
        if (!validMode(file.mode) || !validDigest(file.sha256)) invalid("bad mode or digest for \"" + file.path + "\"");
        text += formatMode(file.mode) + " " + file.sha256 + " " + file.path + "\n";
    }
    if (text.size() + kSignatureLineBytes > kMaxManifestBytes) invalid("too long");
    return text;
}

std::string signedManifestText(const std::string& text, const std::string& signature) {
    return text + "ed25519 " + base64Encode(signature) + "\n";
}

std::optional<SignedManifest> parseSignedManifest(std::string_view text) {
    if (text.size() > kMaxManifestBytes) return std::nullopt;
    SignedManifest manifest;
    std::string_view rest = text;
    auto format = nextLine(rest);
    if (!format) return std::nullopt;
    auto key = subjectKey(*format);
    if (!key) return std::nullopt;
    manifest.format = std::string(*format);
    auto subject = nextLine(rest);
    if (!subject || !subject->starts_with(*key) || subject->size() <= key->size() || (*subject)[key->size()] != ' ') {
        return std::nullopt;
    }
    subject->remove_prefix(key->size() + 1);
    if (!validSubject(*subject)) return std::nullopt;
    manifest.subject = std::string(*subject);
    while (true) {
        std::size_t signedLength = text.size() - rest.size();
        auto line = nextLine(rest);
        if (!line) return std::nullopt;
        if (line->starts_with("ed25519 ")) {
            if (manifest.files.empty() || !rest.empty()) return std::nullopt;
            std::string encoded(line->substr(8));
            // base64Decode is lenient about what it skips; only the canonical form is taken.
            auto signature = base64Decode(encoded);
            if (!signature || signature->size() != kSignatureBytes || base64Encode(*signature) != encoded) {
                return std::nullopt;
            }
            manifest.signedText = std::string(text.substr(0, signedLength));
            manifest.signature = std::move(*signature);
            return manifest;
        }
        // "<mode> <sha256> <path>": 4 + 1 + 64 + 1 bytes before the path.
        if (line->size() < 71 || (*line)[4] != ' ' || (*line)[69] != ' ') return std::nullopt;
        auto mode = parseMode(line->substr(0, 4));
        std::string_view digest = line->substr(5, 64);
        std::string_view path = line->substr(70);
        if (!mode || !validDigest(digest) || !validPath(path)) return std::nullopt;
        if (manifest.files.size() == kMaxManifestFiles) return std::nullopt;
        if (!manifest.files.empty() && !(manifest.files.back().path < path)) return std::nullopt;
        manifest.files.push_back({std::string(path), *mode, std::string(digest)});
    }
}

std::optional<SignedManifest> verifiedManifest(std::string_view text, const std::string& format,
                                               const std::string& publicKey) {
    auto manifest = parseSignedManifest(text);
    if (!manifest || manifest->format != format) return std::nullopt;
    if (!verifyEd25519(publicKey, manifest->signedText, manifest->signature)) return std::nullopt;
    return manifest;
}

}  // namespace velmora
