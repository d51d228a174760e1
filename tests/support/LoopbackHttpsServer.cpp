#include "support/LoopbackHttpsServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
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

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() {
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
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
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

LoopbackHttpsServer::LoopbackHttpsServer(const SelfSignedCertificate& certificate, Handler handler)
    : handler_(std::move(handler)) {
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

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("could not listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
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

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpsServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void LoopbackHttpsServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpsServer::serve(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string buffer;
    char chunk[8192];
    auto readMore = [&] {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    if (SSL_accept(ssl) == 1) {
        while (!stopping_) {
            std::size_t headerEnd;
            while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!readMore()) goto done;
            }
            RecordedRequest request;
            {
                std::istringstream head(buffer.substr(0, headerEnd));
                std::string line;
                std::getline(head, line);
                std::istringstream requestLine(line);
                std::string version;
                requestLine >> request.method >> request.path >> version;
                while (std::getline(head, line)) {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    auto colon = line.find(':');
                    if (colon == std::string::npos) continue;
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers[lower(line.substr(0, colon))] = value;
                }
            }
            std::size_t length = 0;
            if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
                length = std::stoul(it->second);
            }
            buffer.erase(0, headerEnd + 4);
            while (buffer.size() < length) {
                if (!readMore()) goto done;
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                handler = handler_;
            }
            CannedResponse response = handler ? handler(request) : CannedResponse{404, "", {}, 0, false};
            if (response.dropConnection || stopping_) goto done;
            std::ostringstream out;
            out << "HTTP/1.1 " << response.status << (response.status < 400 ? " OK" : " Error") << "\r\n";
            if (!response.headers.count("Content-Type")) out << "Content-Type: application/json\r\n";
            for (const auto& [name, value] : response.headers) out << name << ": " << value << "\r\n";
            out << "Content-Length: " << response.body.size() << "\r\n\r\n" << response.body;
            std::string bytes = out.str();
            if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) goto done;
        }
    }
done:
    SSL_free(ssl);
    {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::close(fd);
}

}  // namespace velmora::testing
