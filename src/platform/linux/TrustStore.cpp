#include "platform/linux/TrustStore.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace velmora {

ExtraTrust ExtraTrust::fromEnvironment(const Environment& environment) {
    ExtraTrust extra;
    extra.file = environment.get("SSL_CERT_FILE").value_or("");
    extra.directory = environment.get("SSL_CERT_DIR").value_or("");
    return extra;
}

void addExtraTrust(SSL_CTX* context, const ExtraTrust& extra) {
    X509_STORE* store = ::SSL_CTX_get_cert_store(context);
    if (!store) return;
    if (!extra.file.empty()) ::X509_STORE_load_file(store, extra.file.c_str());
    // SSL_CERT_DIR may list several folders, as OpenSSL reads it.
    std::size_t start = 0;
    while (start < extra.directory.size()) {
        auto end = extra.directory.find(':', start);
        if (end == std::string::npos) end = extra.directory.size();
        std::string folder = extra.directory.substr(start, end - start);
        if (!folder.empty()) ::X509_STORE_load_path(store, folder.c_str());
        start = end + 1;
    }
    // A missing file leaves errors on the thread's queue, where a later TLS
    // call would read them as its own.
    ::ERR_clear_error();
}

void trustSystemAndExtra(SSL_CTX* context, const ExtraTrust& extra) {
    X509_STORE* store = ::SSL_CTX_get_cert_store(context);
    if (store) {
        ::X509_STORE_load_file(store, ::X509_get_default_cert_file());
        ::X509_STORE_load_path(store, ::X509_get_default_cert_dir());
    }
    addExtraTrust(context, extra);
}

std::string certificateProblem(long verifyResult) {
    const char* text = ::X509_verify_cert_error_string(verifyResult);
    return text ? text : "unknown problem";
}

}  // namespace velmora
