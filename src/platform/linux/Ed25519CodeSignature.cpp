#include "platform/linux/Ed25519CodeSignature.hpp"
#include "platform/Crypto.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/Base64.hpp"
#include "platform/Error.hpp"
#include "platform/FileOwnership.hpp"
#include "platform/FolderManifest.hpp"
#include "platform/SignedManifest.hpp"
#include "platform/SigningKeys.hpp"

namespace velmora {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

[[noreturn]] void fail() { throw Error("VelmoraCodeSignature", 1, "The signing key could not be used."); }

// At most kMaxManifestBytes of the file, or nothing when it is longer or unreadable.
std::optional<std::string> readManifestFile(const std::string& path) {
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) return std::nullopt;
    std::string text(kMaxManifestBytes + 1, '\0');
    std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
    if (n > kMaxManifestBytes || std::ferror(file.get())) return std::nullopt;
    text.resize(n);
    return text;
}

// The executable is started after the check: no folder may be open to
// another user who could swap it in between.
FolderRules bundleRules() { return {true, {kTavikBundleManifestPath}, true}; }

void writeSignedManifest(const std::string& path, const std::string& text, const std::string& privateKey) {
    std::string signedText = signedManifestText(text, signEd25519(privateKey, text));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    File file(std::fopen(path.c_str(), "wbe"));
    if (!file || std::fwrite(signedText.data(), 1, signedText.size(), file.get()) != signedText.size()) {
        throw Error("VelmoraCodeSignature", 1, "The manifest could not be written to " + path + ".");
    }
}

}  // namespace

bool Ed25519CodeSignature::isValid(const std::string& bundlePath, const std::string& bundleIdentifier,
                                   const std::string& executablePath) const {
    if (publicKey_.size() != kKeyBytes || bundleIdentifier.empty()) return false;
    auto text = readManifestFile(bundlePath + "/" + kTavikBundleManifestPath);
    if (!text) return false;
    auto manifest = verifiedManifest(*text, kTavikBundleManifestFormat, publicKey_);
    if (!manifest || manifest->subject != bundleIdentifier) return false;
    if (!manifest->find(executablePath) || !manifest->find("Contents/Info.plist")) return false;
    // Nor may anyone else be able to move another bundle into its place.
    if (!fileOnlyUserCanReplace(bundlePath + "/" + executablePath)) return false;
    return folderMatchesManifest(bundlePath, "Contents", *manifest, bundleRules());
}

bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature) {
    if (publicKey.size() != kKeyBytes || signature.size() != 64) return false;
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Ed25519KeyPair generateEd25519KeyPair() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) fail();
    Ed25519KeyPair pair;
    pair.publicKey.resize(kKeyBytes);
    pair.privateKey.resize(kKeyBytes);
    std::size_t publicLength = kKeyBytes, privateLength = kKeyBytes;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.publicKey.data()), &publicLength) != 1 ||
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.privateKey.data()), &privateLength) != 1) {
        fail();
    }
    return pair;
}

std::string signEd25519(const std::string& privateKey, const std::string& message) {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(privateKey.data()), privateKey.size()));
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) fail();
    std::string signature(kSignatureBytes, '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        fail();
    }
    signature.resize(length);
    return signature;
}

std::string ed25519PublicKey(const std::string& privateKey) {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(privateKey.data()), privateKey.size()));
    std::string publicKey(kKeyBytes, '\0');
    std::size_t length = publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length) != 1) {
        fail();
    }
    return publicKey;
}

void signTavikBundle(const std::string& bundlePath, const std::string& bundleIdentifier, const std::string& privateKey) {
    std::string text = manifestText(kTavikBundleManifestFormat, bundleIdentifier,
                                    folderManifestFiles(bundlePath, "Contents", bundleRules()));
    writeSignedManifest(bundlePath + "/" + kTavikBundleManifestPath, text, privateKey);
}

void signUpdateFolder(const std::string& folder, const std::string& version, const std::string& privateKey) {
    std::string text =
        manifestText(kUpdateManifestFormat, version, folderManifestFiles(folder, "", {false, {kUpdateManifestPath}}));
    writeSignedManifest(folder + "/" + kUpdateManifestPath, text, privateKey);
}

std::shared_ptr<CodeSignature> makeTavikCodeSignature() {
    auto key = base64Decode(kTavikSigningPublicKey);
    return std::make_shared<Ed25519CodeSignature>(key.value_or(std::string()));
}

}  // namespace velmora
