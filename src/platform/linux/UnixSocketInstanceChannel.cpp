#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/Error.hpp"
#include "platform/InstanceChannel.hpp"

namespace velmora {
namespace {

// How long one connection may take to send its request or read the answer.
constexpr int kConnectionTimeoutMs = 2000;

Error channelError(const std::string& what) {
    int code = errno;
    return Error("VelmoraZovovud", code, what + ": " + std::strerror(code) + ".");
}

// A socket address for `path` however long the home folder is: the folder
// is opened and named through /proc/self/fd, which keeps the address short.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path) {
        auto slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
        folderFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
        std::string shortPath = "/proc/self/fd/" + std::to_string(folderFd_) + "/" + name;
        address_.sun_family = AF_UNIX;
        valid_ = folderFd_ >= 0 && shortPath.size() < sizeof address_.sun_path;
        if (valid_) std::memcpy(address_.sun_path, shortPath.c_str(), shortPath.size() + 1);
    }
    ~SocketAddress() {
        if (folderFd_ >= 0) ::close(folderFd_);
    }
    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    int folderFd_ = -1;
    sockaddr_un address_{};
    bool valid_ = false;
};

void setTimeouts(int fd) {
    timeval timeout{kConnectionTimeoutMs / 1000, (kConnectionTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Reads until the peer stops sending; nothing when it sends more than `limit`
// bytes or stalls.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string data;
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (data.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

bool writeAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

class UnixSocketInstanceListener final : public InstanceListener {
public:
    UnixSocketInstanceListener(const std::string& path, std::function<void(InstanceRequest)> handler)
        : path_(path), handler_(std::move(handler)) {
        SocketAddress address(path);
        if (!address.valid()) throw channelError("Could not listen for other launches at “" + path + "”");
        ::unlink(path.c_str());
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listenFd_ < 0 || wakeFd_ < 0 || ::bind(listenFd_, address.get(), address.size()) != 0 ||
            ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 8) != 0) {
            Error error = channelError("Could not listen for other launches at “" + path + "”");
            closeAll();
            throw error;
        }
        thread_ = std::thread([this] { acceptLoop(); });
    }

    ~UnixSocketInstanceListener() override {
        std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
        ::unlink(path_.c_str());
        closeAll();
    }

private:
    void closeAll() {
        if (listenFd_ >= 0) ::close(listenFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    void acceptLoop() {
        while (true) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    // One connection at a time: a peer that stalls holds the next one back
    // for at most the connection time-out.
    void serve(int fd) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
        setTimeouts(fd);
        auto message = readAll(fd, kMaxInstanceRequestBytes);
        auto request = message ? parseInstanceRequest(*message) : std::nullopt;
        if (!request) {
            writeAll(fd, "error\n");
            return;
        }
        handler_(std::move(*request));
        writeAll(fd, "ok\n");
    }

    std::string path_;
    std::function<void(InstanceRequest)> handler_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

bool sendOnce(const std::string& path, const std::string& message) {
    SocketAddress address(path);
    if (!address.valid()) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setTimeouts(fd);
    bool answered = false;
    if (::connect(fd, address.get(), address.size()) == 0 && writeAll(fd, message) && ::shutdown(fd, SHUT_WR) == 0) {
        answered = readAll(fd, 16) == std::optional<std::string>("ok\n");
    }
    ::close(fd);
    return answered;
}

}  // namespace

std::unique_ptr<InstanceListener> listenForInstanceRequests(const std::string& path,
                                                            std::function<void(InstanceRequest)> handler) {
    return std::make_unique<UnixSocketInstanceListener>(path, std::move(handler));
}

bool sendInstanceRequest(const std::string& path, const InstanceRequest& request, double timeoutSeconds) {
    std::string message = encodeInstanceRequest(request);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (true) {
        if (sendOnce(path, message)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The running copy takes its lock before it listens: give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace velmora
