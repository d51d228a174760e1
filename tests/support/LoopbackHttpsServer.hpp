#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackHttpServer.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::testing {

// A key and a self-signed certificate made at run time, for 127.0.0.1 and
// "localhost". Nothing trusts it unless a test says so.
class SelfSignedCertificate {
public:
    SelfSignedCertificate();
    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    const std::string& certificatePEM() const { return certificatePEM_; }
    const std::string& keyPEM() const { return keyPEM_; }

private:
    std::string certificatePEM_;
    std::string keyPEM_;
};

// The HTTPS form of LoopbackHttpServer: 127.0.0.1, a port of its own, a
// thread per connection, every request recorded and answered by the handler
// at once (`delaySeconds` is not honoured here).
class LoopbackHttpsServer {
public:
    using Handler = LoopbackHttpServer::Handler;

    LoopbackHttpsServer(const SelfSignedCertificate& certificate, Handler handler);
    ~LoopbackHttpsServer();

    int port() const { return port_; }
    // https://HOST:PORT, 127.0.0.1 unless another name of this machine is given.
    std::string baseURL(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_);
    }
    std::vector<RecordedRequest> requests() const;
    void setHandler(Handler handler);

private:
    void acceptLoop();
    void serve(int fd);

    SSL_CTX* context_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
    std::thread acceptor_;
};

}  // namespace velmora::testing
