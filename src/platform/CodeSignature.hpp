#pragma once

#include <memory>
#include <string>

namespace velmora {

// Checks that an application bundle comes from its maker unaltered.
class CodeSignature {
public:
    virtual ~CodeSignature() = default;
    // Whether the bundle at `bundlePath` carries a valid signature of its
    // maker binding `bundleIdentifier`, the executable at `executablePath`
    // (relative to the bundle) and "Contents/Info.plist". Never throws.
    virtual bool isValid(const std::string& bundlePath, const std::string& bundleIdentifier,
                         const std::string& executablePath) const = 0;
};

// The check against the Tavik maker's public key built into the program.
// Nothing in the environment changes the key.
std::shared_ptr<CodeSignature> makeTavikCodeSignature();

}  // namespace velmora
