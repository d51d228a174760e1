#include "support/LoopbackWebSocketServer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace

struct LoopbackWebSocketServer::Impl {
    class Session;

    // Guards the switches, handlers and records; sessions live on the thread.
    mutable std::mutex mutex;
    Acceptor acceptor = [](const Upgrade&) { return true; };
    Responder responder = [](const std::string& message) { return std::vector<std::string>{message}; };
    bool refuse = false;
    bool pongs = true;
    bool binary = false;
    int dropAfter = 0;
    std::vector<Upgrade> upgrades;
    std::vector<std::string> received;
    std::vector<ClientClose> closes;
    int pings = 0;
    std::atomic<int> open{0};

    asio::io_context io{1};
    tcp::acceptor listener{io};
    // Accepted connections, until dropped; network thread only.
    std::vector<std::shared_ptr<Session>> sessions;
    std::thread thread;
    int port = 0;

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(Impl& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) { ++server_.open; }
        ~Session() { --server_.open; }

        void start() {
            http::async_read(ws_.next_layer(), buffer_, request_,
                             [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRequest(error); });
        }

        // A session is listed before its handshake's answer is written, so the
        // client may see the opening first: texts wait for the acceptance.
        void send(const std::string& text) {
            outbox_.push_back(text);
            if (accepted_) pump();
        }

        void close(std::optional<int> code, const std::string& reason) {
            if (!accepted_) return;
            websocket::close_reason why;
            if (code) {
                why.code = static_cast<std::uint16_t>(*code);
                why.reason = reason;
            }
            // The answer to our own close is read by the close itself, without the control callback.
            ws_.async_close(why, [self = shared_from_this()](beast::error_code error) {
                if (!error) {
                    std::lock_guard lock(self->server_.mutex);
                    self->recordClose();
                }
                self->drop();
            });
        }

        void drop() {
            std::erase(server_.sessions, shared_from_this());
            beast::error_code ignored;
            ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            ws_.next_layer().close(ignored);
        }

    private:
        // Called with the server's mutex held.
        void recordClose() {
            if (closeRecorded_) return;
            closeRecorded_ = true;
            server_.closes.push_back({ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())});
        }

        void onRequest(beast::error_code error) {
            if (error) return drop();
            Upgrade upgrade;
            upgrade.target = std::string(request_.target());
            for (const auto& field : request_) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                upgrade.headers[name] = std::string(field.value());
            }
            bool accept = false;
            {
                std::lock_guard lock(server_.mutex);
                server_.upgrades.push_back(upgrade);
                accept = !server_.refuse && websocket::is_upgrade(request_) && server_.acceptor(upgrade);
                reads_ = server_.pongs;
            }
            if (!accept) return refuseUpgrade();
            server_.sessionsAdd(shared_from_this());
            // A close frame counts when it arrives, whether the client or the
            // server began the close and however the connection ends after it.
            ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
                std::lock_guard lock(server_.mutex);
                if (kind == websocket::frame_type::ping) ++server_.pings;
                if (kind == websocket::frame_type::close) recordClose();
            });
            ws_.async_accept(request_, [self = shared_from_this()](beast::error_code error) {
                if (error) return self->drop();
                self->accepted_ = true;
                self->read();
                self->pump();
            });
        }

        void refuseUpgrade() {
            auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
            response->set(http::field::content_type, "text/plain");
            response->body() = "Forbidden";
            response->keep_alive(false);
            response->prepare_payload();
            http::async_write(ws_.next_layer(), *response,
                              [self = shared_from_this(), response](beast::error_code, std::size_t) { self->drop(); });
        }

        void read() {
            if (!reads_) return;
            ws_.async_read(messages_, [self = shared_from_this()](beast::error_code error, std::size_t) {
                self->onMessage(error);
            });
        }

        void onMessage(beast::error_code error) {
            if (error) return drop();
            std::string message = beast::buffers_to_string(messages_.data());
            messages_.consume(messages_.size());
            std::vector<std::string> replies;
            bool dropNow = false;
            {
                std::lock_guard lock(server_.mutex);
                server_.received.push_back(message);
                ++count_;
                dropNow = server_.dropAfter > 0 && count_ >= server_.dropAfter;
                if (!dropNow) replies = server_.responder(message);
            }
            if (dropNow) return drop();
            for (const auto& reply : replies) send(reply);
            read();
        }

        void pump() {
            if (writing_ || outbox_.empty()) return;
            writing_ = true;
            {
                std::lock_guard lock(server_.mutex);
                ws_.binary(server_.binary);
            }
            ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
                self->writing_ = false;
                self->outbox_.pop_front();
                if (error) return self->drop();
                self->pump();
            });
        }

        Impl& server_;
        websocket::stream<tcp::socket> ws_;
        beast::flat_buffer buffer_;
        beast::flat_buffer messages_;
        http::request<http::string_body> request_;
        std::deque<std::string> outbox_;
        bool accepted_ = false;
        bool reads_ = true;
        bool writing_ = false;
        bool closeRecorded_ = false;
        int count_ = 0;
    };

    void sessionsAdd(const std::shared_ptr<Session>& session) { sessions.push_back(session); }

    void accept() {
        listener.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            // Like a real server, answer small frames at once rather than after the peer's delayed acknowledgement.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(*this, std::move(socket))->start();
            accept();
        });
    }

    // Runs on the network thread and returns when it ran.
    template <typename Action>
    void onThread(Action action) {
        std::promise<void> done;
        asio::post(io, [&] {
            action();
            done.set_value();
        });
        done.get_future().wait();
    }

    template <typename Action>
    void forEachSession(Action action) {
        onThread([&] {
            auto current = sessions;
            for (const auto& session : current) action(*session);
        });
    }
};

LoopbackWebSocketServer::LoopbackWebSocketServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->listener.open(endpoint.protocol());
    impl_->listener.set_option(asio::socket_base::reuse_address(true));
    impl_->listener.bind(endpoint);
    impl_->listener.listen();
    impl_->port = impl_->listener.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackWebSocketServer::~LoopbackWebSocketServer() {
    impl_->io.stop();
    impl_->thread.join();
}

int LoopbackWebSocketServer::port() const { return impl_->port; }

std::string LoopbackWebSocketServer::url(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port) + target;
}

void LoopbackWebSocketServer::setAcceptor(Acceptor acceptor) {
    std::lock_guard lock(impl_->mutex);
    impl_->acceptor = std::move(acceptor);
}

void LoopbackWebSocketServer::setResponder(Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

void LoopbackWebSocketServer::refuseUpgrades(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse = refuse;
}

void LoopbackWebSocketServer::answerPings(bool answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->pongs = answer;
}

void LoopbackWebSocketServer::sendBinaryFrames(bool binary) {
    std::lock_guard lock(impl_->mutex);
    impl_->binary = binary;
}

void LoopbackWebSocketServer::dropAfterMessages(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->dropAfter = count;
}

void LoopbackWebSocketServer::broadcast(const std::string& text) {
    impl_->forEachSession([&](Impl::Session& session) { session.send(text); });
}

void LoopbackWebSocketServer::broadcast(const std::vector<std::string>& texts) {
    impl_->forEachSession([&](Impl::Session& session) {
        for (const auto& text : texts) session.send(text);
    });
}

void LoopbackWebSocketServer::closeAll(std::optional<int> code, const std::string& reason) {
    impl_->forEachSession([&](Impl::Session& session) { session.close(code, reason); });
}

void LoopbackWebSocketServer::dropAll() {
    impl_->forEachSession([](Impl::Session& session) { session.drop(); });
}

std::vector<LoopbackWebSocketServer::Upgrade> LoopbackWebSocketServer::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

std::vector<std::string> LoopbackWebSocketServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<LoopbackWebSocketServer::ClientClose> LoopbackWebSocketServer::clientCloses() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

int LoopbackWebSocketServer::pingsReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pings;
}

int LoopbackWebSocketServer::openConnections() const { return impl_->open.load(); }

SilentPort::SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("The silent port could not be opened.");
    }
    port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() { ::close(fd_); }

std::string SilentPort::url(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + target;
}

}  // namespace velmora::testing
