#include "platform/Crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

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

}  // namespace velmora
