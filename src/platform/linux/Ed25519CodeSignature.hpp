#pragma once

#include <optional>
#include <string>

#include "platform/CodeSignature.hpp"

namespace velmora {

// A detached Ed25519 signature in "Contents/_CodeSignature/linux-signature",
// standard Base64, over the manifest
//   "tavik-bundle-v1\n" + bundle identifier + "\n" + hex SHA-256 of the
//   executable + "\n" + hex SHA-256 of "Contents/Info.plist" + "\n"
// (lower-case hex), verified against one public key.
class Ed25519CodeSignature : public CodeSignature {
public:
    // `publicKey`: the 32 raw key bytes; any other length verifies nothing.
    explicit Ed25519CodeSignature(std::string publicKey) : publicKey_(std::move(publicKey)) {}
    bool isValid(const std::string& bundlePath, const std::string& bundleIdentifier,
                 const std::string& executablePath) const override;

    // The manifest the signature covers; nothing when a file cannot be read.
    static std::optional<std::string> manifest(const std::string& bundlePath, const std::string& bundleIdentifier,
                                               const std::string& executablePath);

private:
    std::string publicKey_;
};

// For the maker's signing tool and for tests: a new key pair (32 raw bytes
// each) and a signature (64 raw bytes) of `message`. Throw Error on failure.
struct Ed25519KeyPair {
    std::string publicKey;
    std::string privateKey;
};
Ed25519KeyPair generateEd25519KeyPair();
std::string signEd25519(const std::string& privateKey, const std::string& message);

}  // namespace velmora
