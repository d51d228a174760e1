#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Makes a new NIST P-256 signing key pair whose public key is compact
// representable (its Y coordinate is the smaller of the two candidates for its
// X) and returns only the public key in ANSI X9.63 uncompressed form: 65 bytes,
// 0x04, X, Y. The private key is discarded. Throws Error on failure.
std::string generateP256PublicKey();

// Whether `signature` (64 raw bytes) is an Ed25519 signature of `message`
// by `publicKey` (32 raw bytes). Keys or signatures of any other length
// verify nothing.
bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);
// Lower-case hex SHA-256 of the file at `path`, read in pieces; nothing when
// it cannot be read.
std::optional<std::string> fileSha256Hex(const std::string& path);

}  // namespace velmora
