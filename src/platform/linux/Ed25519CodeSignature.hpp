#pragma once

#include <string>

#include "platform/CodeSignature.hpp"

namespace velmora {

// The bundle's signed manifest ("tavik-bundle-v2", SignedManifest.hpp) in
// "Contents/_CodeSignature/linux-manifest", verified against one public key:
// it names the bundle identifier and every regular file in "Contents/"
// (the executable and "Contents/Info.plist" among them) with its SHA-256 and
// mode. "Contents/" may hold nothing else but folders and symbolic links that
// stay inside the bundle.
class Ed25519CodeSignature : public CodeSignature {
public:
    // `publicKey`: the 32 raw key bytes; any other length verifies nothing.
    explicit Ed25519CodeSignature(std::string publicKey) : publicKey_(std::move(publicKey)) {}
    bool isValid(const std::string& bundlePath, const std::string& bundleIdentifier,
                 const std::string& executablePath) const override;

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
// The public key (32 raw bytes) of a private key (32 raw bytes). Throws Error.
std::string ed25519PublicKey(const std::string& privateKey);

// Writes the bundle's signed manifest over what "Contents/" holds now.
// Throws Error when it holds something a valid bundle may not.
void signTavikBundle(const std::string& bundlePath, const std::string& bundleIdentifier, const std::string& privateKey);
// Writes "velmora-update.manifest" into an update's folder before it is
// packed, naming `version` and every file in the folder. Throws Error.
void signUpdateFolder(const std::string& folder, const std::string& version, const std::string& privateKey);

}  // namespace velmora
