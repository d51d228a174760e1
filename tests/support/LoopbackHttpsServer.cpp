#include "support/LoopbackHttpsServer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace velmora::testing {
namespace {

std::string pemOf(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

class TlsConnection final : public LoopbackHttpServer::Connection {
public:
    static std::unique_ptr<LoopbackHttpServer::Connection> accept(SSL_CTX* context, int fd) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return std::unique_ptr<LoopbackHttpServer::Connection>(new TlsConnection(ssl));
    }
    ~TlsConnection() override { SSL_free(ssl_); }
    long read(char* buffer, std::size_t size) override { return SSL_read(ssl_, buffer, static_cast<int>(size)); }
    bool write(const std::string& bytes) override {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

private:
    explicit TlsConnection(SSL* ssl) : ssl_(ssl) {}
    SSL* ssl_;
};

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() : SelfSignedCertificate("IP:127.0.0.1,DNS:localhost") {}

SelfSignedCertificate::SelfSignedCertificate(const std::string& alternativeNames) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(::getpid()) + 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    if (X509_EXTENSION* names =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alternativeNames.c_str())) {
        X509_add_ext(certificate, names, -1);
        X509_EXTENSION_free(names);
    }
    if (!X509_sign(certificate, key, EVP_sha256())) throw std::runtime_error("could not sign the test certificate");
    certificatePEM_ = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    keyPEM_ = pemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(certificate);
    EVP_PKEY_free(key);
}

SelfSignedCertificate::~SelfSignedCertificate() = default;

LoopbackHttpsServer::LoopbackHttpsServer(const SelfSignedCertificate& certificate, Handler handler) {
    context_ = SSL_CTX_new(TLS_server_method());
    BIO* certificateBio = BIO_new_mem_buf(certificate.certificatePEM().data(),
                                          static_cast<int>(certificate.certificatePEM().size()));
    X509* x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO* keyBio = BIO_new_mem_buf(certificate.keyPEM().data(), static_cast<int>(certificate.keyPEM().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    bool ready = x509 && key && SSL_CTX_use_certificate(context_, x509) == 1 && SSL_CTX_use_PrivateKey(context_, key) == 1;
    X509_free(x509);
    EVP_PKEY_free(key);
    if (!ready) throw std::runtime_error("could not load the test certificate");

    server_ = std::make_unique<LoopbackHttpServer>(std::move(handler), [this](int fd) {
        return TlsConnection::accept(context_, fd);
    });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    server_.reset();
    SSL_CTX_free(context_);
}

}  // namespace velmora::testing
