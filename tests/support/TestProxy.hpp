#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackHttpsServer.hpp"

namespace velmora::testing {

// An HTTP proxy of the test's own on 127.0.0.1: CONNECT tunnels and
// absolute-form requests ("GET http://host/path"), optionally behind Basic
// authentication. It reaches only the host names it was given, each mapped to
// a loopback port (whatever port the request names), so a program can reach
// them only through it. It keeps a log of what passed.
class TestProxy {
public:
    struct Passage {
        std::string method;  // "CONNECT", "GET", "POST"…
        std::string target;  // as the request line gave it
        int status = 0;      // what the proxy answered itself (200 for an open tunnel), 0 when forwarded
    };
    struct Credentials {
        std::string user;
        std::string password;
    };

    explicit TestProxy(std::map<std::string, int> routes, std::optional<Credentials> credentials = std::nullopt);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int port() const { return port_; }
    // http://[userinfo@]127.0.0.1:PORT; `userInfo` as it goes in the address (percent-encoded).
    std::string url(const std::string& userInfo = "") const;
    std::vector<Passage> passages() const;

private:
    void acceptLoop();
    void serve(int fd);
    void log(Passage passage);

    std::map<std::string, int> routes_;
    std::optional<Credentials> credentials_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Passage> passages_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// TLS in front of a plain loopback port, with a certificate of the test's
// own: what a program sees of a service that speaks https and wss.
class TlsFront {
public:
    TlsFront(const SelfSignedCertificate& certificate, int backendPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    int port() const { return port_; }

private:
    void acceptLoop();
    void serve(int fd);

    int backendPort_;
    SSL_CTX* context_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> openFds_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace velmora::testing
