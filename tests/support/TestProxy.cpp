#include "support/TestProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/Base64.hpp"

namespace velmora::testing {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// How often a blocked connection thread looks at the stop switch.
constexpr int kStopCheckMs = 100;

int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        throw std::runtime_error("could not listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int connectToLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Waits until `fd` is readable or the switch is thrown; false when thrown.
bool readable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, kStopCheckMs) > 0) return true;
    }
    return false;
}

// Copies bytes both ways until either side ends.
void splice(int a, int b, const std::atomic<bool>& stopping) {
    char buffer[16384];
    while (!stopping) {
        pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(both, 2, kStopCheckMs) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(both[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)))) return;
        }
    }
}

struct Head {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string rest;                                          // bytes after the head
};

std::optional<Head> readHead(int fd, const std::atomic<bool>& stopping) {
    std::string bytes;
    std::size_t end;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
        if (bytes.size() > kMaxHead || !readable(fd, stopping)) return std::nullopt;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    Head head;
    head.rest = bytes.substr(end + 4);
    std::string lines = bytes.substr(0, end + 2);
    std::size_t lineEnd = lines.find("\r\n");
    std::string requestLine = lines.substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return std::nullopt;
    head.method = requestLine.substr(0, firstSpace);
    head.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    head.version = requestLine.substr(secondSpace + 1);
    for (std::size_t at = lineEnd + 2; at < lines.size();) {
        std::size_t next = lines.find("\r\n", at);
        std::string line = lines.substr(at, next - at);
        at = next + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        head.headers.emplace_back(line.substr(0, colon), value);
    }
    return head;
}

std::string header(const Head& head, const std::string& name) {
    for (const auto& [key, value] : head.headers) {
        if (lower(key) == name) return value;
    }
    return {};
}

void answer(int fd, int status, const std::string& reason, const std::string& extra = "") {
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// "host:port" or "[v6]:port" → host.
std::string hostOf(const std::string& authority) {
    if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

}  // namespace

TestProxy::TestProxy(std::map<std::string, int> routes, std::optional<Credentials> credentials)
    : routes_(std::move(routes)), credentials_(std::move(credentials)) {
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    for (auto& connection : connections_) connection.join();
}

std::string TestProxy::url(const std::string& userInfo) const {
    return "http://" + (userInfo.empty() ? std::string() : userInfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::vector<TestProxy::Passage> TestProxy::passages() const {
    std::lock_guard lock(mutex_);
    return passages_;
}

void TestProxy::log(Passage passage) {
    std::lock_guard lock(mutex_);
    passages_.push_back(std::move(passage));
}

void TestProxy::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestProxy::serve(int client) {
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } clientCloser{client}, upstreamCloser{-1};
    auto head = readHead(client, stopping_);
    if (!head) return;
    Passage passage{head->method, head->target, 0};
    if (credentials_) {
        std::string expected = "Basic " + base64Encode(credentials_->user + ":" + credentials_->password);
        if (header(*head, "proxy-authorization") != expected) {
            passage.status = 407;
            log(passage);
            return answer(client, 407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n");
        }
    }
    bool tunnel = head->method == "CONNECT";
    std::string authority = head->target;
    std::string path;
    if (!tunnel) {
        if (!authority.starts_with("http://")) {
            passage.status = 400;
            log(passage);
            return answer(client, 400, "Bad Request");
        }
        authority = authority.substr(7);
        auto slash = authority.find('/');
        path = slash == std::string::npos ? "/" : authority.substr(slash);
        authority = authority.substr(0, slash);
    }
    auto route = routes_.find(lower(hostOf(authority)));
    int upstream = route == routes_.end() ? -1 : connectToLoopback(route->second);
    upstreamCloser.fd = upstream;
    if (upstream < 0) {
        passage.status = 502;
        log(passage);
        return answer(client, 502, "Bad Gateway");
    }
    if (tunnel) {
        passage.status = 200;
        log(passage);
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        if (!head->rest.empty() && !sendAll(upstream, head->rest)) return;
        return splice(client, upstream, stopping_);
    }
    log(passage);
    // One request per connection: the origin is told to close after its answer.
    std::string forwarded = head->method + " " + path + " " + head->version + "\r\n";
    for (const auto& [name, value] : head->headers) {
        std::string key = lower(name);
        if (key == "proxy-authorization" || key == "proxy-connection" || key == "connection") continue;
        forwarded += name + ": " + value + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n" + head->rest;
    if (!sendAll(upstream, forwarded)) return;
    splice(client, upstream, stopping_);
}

TlsFront::TlsFront(const SelfSignedCertificate& certificate, int backendPort) : backendPort_(backendPort) {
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
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.join();
    SSL_CTX_free(context_);
}

void TlsFront::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// One thread per connection: the TLS side is read whenever its socket (or
// OpenSSL's buffer) has bytes, the plain side whenever it has.
void TlsFront::serve(int client) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1) backend = connectToLoopback(backendPort_);
    if (backend >= 0) {
        char buffer[16384];
        bool open = true;
        while (open && !stopping_) {
            if (SSL_pending(ssl) == 0) {
                pollfd both[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                if (::poll(both, 2, kStopCheckMs) <= 0) continue;
                if (both[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                    if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) != n) break;
                }
                if (!(both[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            }
            int n = SSL_read(ssl, buffer, sizeof buffer);
            open = n > 0 && sendAll(backend, std::string(buffer, static_cast<std::size_t>(n)));
        }
        ::close(backend);
    }
    SSL_free(ssl);
    {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), client), openFds_.end());
    }
    ::close(client);
}

}  // namespace velmora::testing
