#include "platform/linux/Ed25519CodeSignature.hpp"
#include "platform/Crypto.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "platform/Base64.hpp"
#include "platform/Constants.hpp"
#include "platform/Error.hpp"

namespace velmora {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// A signature file is a line of Base64; anything much longer is not one.
constexpr long kMaxSignatureFileBytes = 4096;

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

// Lower-case hex SHA-256 of a file, read in pieces.
std::optional<std::string> fileDigest(const std::string& path) {
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) return std::nullopt;
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    unsigned char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        if (EVP_DigestUpdate(context.get(), buffer, n) != 1) return std::nullopt;
    }
    if (std::ferror(file.get())) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::optional<std::string> signatureBytes(const std::string& bundlePath) {
    File file(std::fopen((bundlePath + "/Contents/_CodeSignature/linux-signature").c_str(), "rbe"));
    if (!file) return std::nullopt;
    std::string text(kMaxSignatureFileBytes + 1, '\0');
    std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
    if (n > static_cast<std::size_t>(kMaxSignatureFileBytes)) return std::nullopt;
    text.resize(n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    auto bytes = base64Decode(text);
    if (!bytes || bytes->size() != kSignatureBytes) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> Ed25519CodeSignature::manifest(const std::string& bundlePath,
                                                          const std::string& bundleIdentifier,
                                                          const std::string& executablePath) {
    auto executable = fileDigest(bundlePath + "/" + executablePath);
    auto information = fileDigest(bundlePath + "/Contents/Info.plist");
    if (!executable || !information) return std::nullopt;
    return "tavik-bundle-v1\n" + bundleIdentifier + "\n" + *executable + "\n" + *information + "\n";
}

bool Ed25519CodeSignature::isValid(const std::string& bundlePath, const std::string& bundleIdentifier,
                                   const std::string& executablePath) const {
    if (publicKey_.size() != kKeyBytes || bundleIdentifier.empty()) return false;
    auto signature = signatureBytes(bundlePath);
    if (!signature) return false;
    auto signed_ = manifest(bundlePath, bundleIdentifier, executablePath);
    if (!signed_) return false;
    return verifyEd25519(publicKey_, *signed_, *signature);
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

std::shared_ptr<CodeSignature> makeTavikCodeSignature() {
    auto key = base64Decode(constants::kTavikSigningPublicKey);
    return std::make_shared<Ed25519CodeSignature>(key.value_or(std::string()));
}

}  // namespace velmora
