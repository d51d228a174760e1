#include "support/LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class PlainConnection final : public LoopbackHttpServer::Connection {
public:
    explicit PlainConnection(int fd) : fd_(fd) {}
    long read(char* buffer, std::size_t size) override { return ::recv(fd_, buffer, size, 0); }
    bool write(const std::string& bytes) override {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_;
};

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler, ConnectionFactory connections)
    : handler_(std::move(handler)), connectionFactory_(std::move(connections)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("could not listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void LoopbackHttpServer::acceptLoop() {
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

void LoopbackHttpServer::serve(int fd) {
    std::unique_ptr<Connection> connection =
        connectionFactory_ ? connectionFactory_(fd) : std::make_unique<PlainConnection>(fd);
    std::string buffer;
    char chunk[8192];
    auto readMore = [&] {
        long n = connection->read(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    while (connection && !stopping_) {
        std::size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) goto done;
        }
        {
            RecordedRequest request;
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
            std::size_t length = 0;
            if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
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
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(response.delaySeconds);
            while (!stopping_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (response.dropConnection || stopping_) goto done;
            std::ostringstream out;
            out << "HTTP/1.1 " << response.status << ' ' << reason(response.status) << "\r\n";
            if (!response.headers.count("Content-Type")) out << "Content-Type: application/json\r\n";
            for (const auto& [name, value] : response.headers) out << name << ": " << value << "\r\n";
            out << "Content-Length: " << response.body.size() << "\r\n\r\n" << response.body;
            std::string bytes = out.str();
            if (!connection->write(bytes)) goto done;
        }
    }
done:
    connection.reset();
    {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::close(fd);
}

}  // namespace velmora::testing
