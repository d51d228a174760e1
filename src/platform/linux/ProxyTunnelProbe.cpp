#include "platform/linux/ProxyTunnelProbe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ProxySettings.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Connects within the deadline; empty on success, else why not.
std::string connectTo(Socket& socket, const ProxyServer& proxy, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(proxy.port);
    if (int code = ::getaddrinfo(proxy.host.c_str(), port.c_str(), &hints, &found); code != 0) {
        return ::gai_strerror(code);
    }
    std::string problem = "no address";
    for (addrinfo* address = found; address; address = address->ai_next) {
        Socket candidate;
        candidate.fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
        if (candidate.fd < 0) continue;
        if (::connect(candidate.fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
            problem = std::strerror(errno);
            continue;
        }
        pollfd waiting{candidate.fd, POLLOUT, 0};
        if (::poll(&waiting, 1, remainingMs(deadline)) != 1) {
            problem = "no answer in time";
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(candidate.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            problem = std::strerror(error);
            continue;
        }
        socket.fd = candidate.fd;
        candidate.fd = -1;
        problem.clear();
        break;
    }
    ::freeaddrinfo(found);
    return problem;
}

}  // namespace

std::string probeProxyTunnel(const ProxyServer& proxy, const std::string& host, int port, double timeoutSeconds) {
    if (proxy.scheme != "http") return proxyUnsupportedText(proxy);
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    Socket socket;
    if (auto problem = connectTo(socket, proxy, deadline); !problem.empty()) return proxyUnreachableText(proxy, problem);
    std::string request = connectRequest(proxy, host, port);
    std::size_t sent = 0;
    while (sent < request.size()) {
        pollfd waiting{socket.fd, POLLOUT, 0};
        if (::poll(&waiting, 1, remainingMs(deadline)) != 1) return proxyUnreachableText(proxy, "no answer in time");
        ssize_t written = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno != EAGAIN) return proxyUnreachableText(proxy, std::strerror(errno));
        if (written > 0) sent += static_cast<std::size_t>(written);
    }
    std::string reply;
    std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    while (true) {
        pollfd waiting{socket.fd, POLLIN, 0};
        if (::poll(&waiting, 1, remainingMs(deadline)) != 1) return proxyUnreachableText(proxy, "no answer in time");
        char chunk[1024];
        ssize_t got = ::recv(socket.fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) return proxyRefusedText(proxy, target, 0);
        reply.append(chunk, static_cast<std::size_t>(got));
        if (auto parsed = parseConnectReply(reply)) {
            if (parsed->status >= 200 && parsed->status <= 299) return {};
            return proxyRefusedText(proxy, target, parsed->status);
        }
    }
}

}  // namespace velmora
