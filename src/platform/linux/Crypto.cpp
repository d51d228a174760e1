#include "platform/Crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "platform/Error.hpp"

namespace velmora {
namespace {

constexpr std::size_t kCoordinateSize = 32;
constexpr std::size_t kUncompressedSize = 1 + 2 * kCoordinateSize;
// The field prime of P-256.
constexpr const char* kFieldPrime = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";

[[noreturn]] void fail() {
    throw Error("VelmoraCrypto", 1, "A device key could not be created.");
}

// The public point of a fresh key, uncompressed.
std::string freshPublicPoint() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            EVP_PKEY_free);
    if (!key) fail();
    unsigned char point[kUncompressedSize + 1];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
        length != kUncompressedSize || point[0] != 0x04) {
        fail();
    }
    return std::string(reinterpret_cast<const char*>(point), length);
}

// A point is compact representable when Y <= p - Y, so X alone names it.
bool isCompactRepresentable(const std::string& point) {
    using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    BIGNUM* rawPrime = nullptr;
    if (BN_hex2bn(&rawPrime, kFieldPrime) == 0) fail();
    Number prime(rawPrime, BN_free);
    Number y(BN_bin2bn(reinterpret_cast<const unsigned char*>(point.data()) + 1 + kCoordinateSize,
                       static_cast<int>(kCoordinateSize), nullptr),
             BN_free);
    Number negated(BN_new(), BN_free);
    if (!y || !negated || BN_sub(negated.get(), prime.get(), y.get()) != 1) fail();
    return BN_cmp(y.get(), negated.get()) <= 0;
}

}  // namespace

std::string generateP256PublicKey() {
    // Half of all keys qualify, so this ends after a couple of tries.
    for (int attempt = 0; attempt < 256; ++attempt) {
        std::string point = freshPublicPoint();
        if (isCompactRepresentable(point)) return point;
    }
    fail();
}

namespace {

std::string hex(const unsigned char* bytes, unsigned int length) {
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw Error("VelmoraCrypto", 1, "A file digest could not be computed.");
    }
    return hex(digest, length);
}

std::optional<std::string> fileSha256Hex(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) return std::nullopt;
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string buffer(65536, '\0');
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        if (EVP_DigestUpdate(context.get(), buffer.data(), n) != 1) return std::nullopt;
    }
    if (std::ferror(file.get())) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return hex(digest, length);
}

}  // namespace velmora
