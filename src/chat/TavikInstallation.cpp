#include "chat/TavikInstallation.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include "platform/PropertyList.hpp"

namespace velmora {

namespace {

constexpr const char* kMinimumVersion = "0.2.0";
constexpr const char* kExecutable = "Contents/MacOS/Tavik";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            // Compared as values without converting: leading zeros off, then length, then digits.
            while (i + 1 < endA && a[i] == '0') ++i;
            while (j + 1 < endB && b[j] == '0') ++j;
            if (endA - i != endB - j) return endA - i < endB - j ? -1 : 1;
            for (; i < endA; ++i, ++j) {
                if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
            }
            continue;
        }
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::vector<std::string> tavikBundleCandidates(const std::string& home) {
    return {"/Applications/Tavik.app", home + "/Applications/Tavik.app"};
}

std::optional<std::string> acceptedTavikExecutable(const std::vector<std::string>& candidates,
                                                   const CodeSignature& signature,
                                                   const std::string& bundleIdentifier) {
    for (const auto& bundle : candidates) {
        auto information = readPropertyListDictionary(bundle + "/Contents/Info.plist");
        if (!information) continue;
        auto version = information->find("CFBundleShortVersionString");
        if (version == information->end() || !version->is_string() ||
            compareVersions(version->get<std::string>(), kMinimumVersion) < 0) {
            continue;
        }
        auto identifier = information->find("CFBundleIdentifier");
        if (identifier == information->end() || *identifier != bundleIdentifier) continue;
        if (!signature.isValid(bundle, bundleIdentifier, kExecutable)) continue;
        std::string executable = bundle + "/" + kExecutable;
        struct stat status {};
        if (::stat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(executable.c_str(), X_OK) != 0) {
            continue;
        }
        return executable;
    }
    return std::nullopt;
}

}  // namespace velmora
