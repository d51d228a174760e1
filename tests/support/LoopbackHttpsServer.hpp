#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::testing {

// A key and a self-signed certificate made at run time, for 127.0.0.1 and
// "localhost". Nothing trusts it unless a test says so.
class SelfSignedCertificate {
public:
    SelfSignedCertificate();
    // For other names, given as OpenSSL writes subject alternative names
    // ("DNS:service.velmora.test,IP:127.0.0.1").
    explicit SelfSignedCertificate(const std::string& alternativeNames);
    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    const std::string& certificatePEM() const { return certificatePEM_; }
    const std::string& keyPEM() const { return keyPEM_; }

private:
    std::string certificatePEM_;
    std::string keyPEM_;
};

// The HTTPS form of LoopbackHttpServer: the same server, its connections
// wrapped in TLS with the certificate.
class LoopbackHttpsServer {
public:
    using Handler = LoopbackHttpServer::Handler;

    LoopbackHttpsServer(const SelfSignedCertificate& certificate, Handler handler);
    ~LoopbackHttpsServer();

    int port() const { return server_->port(); }
    // https://HOST:PORT, 127.0.0.1 unless another name of this machine is given.
    std::string baseURL(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port());
    }
    std::vector<RecordedRequest> requests() const { return server_->requests(); }
    void setHandler(Handler handler) { server_->setHandler(std::move(handler)); }

private:
    SSL_CTX* context_ = nullptr;
    std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace velmora::testing
