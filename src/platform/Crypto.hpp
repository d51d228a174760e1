#pragma once

#include <string>

namespace velmora {

// Makes a new NIST P-256 signing key pair whose public key is compact
// representable (its Y coordinate is the smaller of the two candidates for its
// X) and returns only the public key in ANSI X9.63 uncompressed form: 65 bytes,
// 0x04, X, Y. The private key is discarded. Throws Error on failure.
std::string generateP256PublicKey();

}  // namespace velmora
