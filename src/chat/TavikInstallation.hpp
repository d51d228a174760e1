#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSignature.hpp"

namespace velmora {

// Compares two version texts: runs of digits compare by value, other
// characters by code point, so "0.10.0" is above "0.2.0". Negative, zero or
// positive as `a` is below, equal to or above `b`.
int compareVersions(const std::string& a, const std::string& b);

// "/Applications/Tavik.app", then "Applications/Tavik.app" in the home folder.
std::vector<std::string> tavikBundleCandidates(const std::string& home);

// The executable "Contents/MacOS/Tavik" of the first candidate whose
// "Contents/Info.plist" names `bundleIdentifier` as "CFBundleIdentifier" and a
// "CFBundleShortVersionString" not below "0.2.0", whose signature is valid
// and whose executable is an executable file.
std::optional<std::string> acceptedTavikExecutable(const std::vector<std::string>& candidates,
                                                   const CodeSignature& signature,
                                                   const std::string& bundleIdentifier);

}  // namespace velmora
