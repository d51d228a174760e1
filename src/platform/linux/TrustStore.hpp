#pragma once

#include <string>

#include "platform/Environment.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora {

// Certificate authorities trusted beside the system's store: SSL_CERT_FILE
// (a PEM bundle) and SSL_CERT_DIR (a hashed folder), where set. A proxy
// that inspects TLS is trusted this way.
struct ExtraTrust {
    std::string file;
    std::string directory;

    static ExtraTrust fromEnvironment(const Environment& environment);
    bool empty() const { return file.empty() && directory.empty(); }
};

// Adds the extra authorities to a context's store; what cannot be read is
// left out.
void addExtraTrust(SSL_CTX* context, const ExtraTrust& extra);

// The system's store (its compiled-in bundle and folder, whatever the
// environment says) and then the extra authorities.
void trustSystemAndExtra(SSL_CTX* context, const ExtraTrust& extra);

// OpenSSL's words for a certificate verification result, for a sentence
// saying the certificate of a host is not trusted.
std::string certificateProblem(long verifyResult);

}  // namespace velmora
