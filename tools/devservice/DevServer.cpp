#include "DevServer.hpp"

#include <optional>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace velmora::devservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Respond = std::function<void(Response)>;

std::string randomToken(std::size_t length) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string token;
    for (std::size_t i = 0; i < length; ++i) token += alphabet[generator() % (sizeof alphabet - 1)];
    return token;
}

Response makeResponse(const Request& request, http::status status, const json& body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    if (status != http::status::no_content) response.body() = body.dump();
    response.prepare_payload();
    return response;
}

std::string queryValue(const std::string& target, const std::string& name) {
    auto question = target.find('?');
    if (question == std::string::npos) return {};
    std::string query = target.substr(question + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(start, amp - start);
        auto equals = item.find('=');
        if (item.substr(0, equals) == name) return equals == std::string::npos ? "" : item.substr(equals + 1);
        start = amp + 1;
    }
    return {};
}

class Service;

// The computer's relay connection.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(tcp::socket socket, Service& service) : socket_(std::move(socket)), service_(service) {}
    void start(Request request);
    void send(std::string text);
    // Ends the connection without a close frame, as a dropped network would.
    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).socket().close(ignored);
    }

private:
    void read();
    void write();

    websocket::stream<beast::tcp_stream> socket_;
    Service& service_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
};

struct Waiter {
    Respond respond;
    std::shared_ptr<asio::steady_timer> timer;
    Request request;
};

// Everything the service knows; touched only on the server's one thread.
class Service {
public:
    Service(asio::io_context& io, int& port, std::string relayBase)
        : io_(io), port_(port), relayBase_(std::move(relayBase)) {}

    void handle(const Request& request, Respond respond);
    bool acceptsRelay(const Request& request) const {
        return tickets_.count(queryValue(std::string(request.target()), "ticket")) > 0;
    }
    void hostConnected(const std::shared_ptr<RelaySession>& session) {
        if (auto previous = host_.lock(); previous && previous != session) previous->drop();
        host_ = session;
        ++connections_;
    }
    void hostGone(const std::shared_ptr<RelaySession>& session) {
        if (host_.lock() == session) host_.reset();
    }
    // The computer ended its relay connection with a close frame.
    void hostClosed(int code, const std::string& reason) { hostCloses_.push_back(json{{"code", code}, {"reason", reason}}); }
    void frameFromHost(const std::string& text) {
        ++framesFromHost_;
        json frame = json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame["channel"].is_string() || !frame["payload"].is_string()) return;
        std::string channel = frame["channel"];
        auto& waiting = waiters_[channel];
        if (waiting.empty()) {
            unclaimed_[channel].push_back(frame["payload"]);
            return;
        }
        Waiter waiter = std::move(waiting.front());
        waiting.pop_front();
        waiter.timer->cancel();
        waiter.respond(makeResponse(waiter.request, http::status::ok, {{"payload", frame["payload"]}}));
    }

private:
    bool authorised(const Request& request) const {
        std::string authorization(request[http::field::authorization]);
        std::string access(request["X-Velmora-Zovovud-Access"]);
        if (authorization.rfind("Bearer vlm_guest_", 0) != 0) return false;
        std::string token = authorization.substr(7);
        return access == token && revoked_.count(token) == 0;
    }

    void phone(const Request& request, const json& body, Respond respond);

    asio::io_context& io_;
    int& port_;
    std::string relayBase_;
    std::weak_ptr<RelaySession> host_;
    json hostCloses_ = json::array();
    std::set<std::string> tickets_;
    std::set<std::string> issued_;
    std::set<std::string> revoked_;
    std::vector<json> registrations_;
    std::map<std::string, std::deque<Waiter>> waiters_;
    std::map<std::string, std::vector<std::string>> unclaimed_;
    int ticketStatus_ = 0;
    int connections_ = 0;
    int framesFromHost_ = 0;
};

void Service::handle(const Request& request, Respond respond) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    json body = request.body().empty() ? json::object() : json::parse(request.body(), nullptr, false);
    auto reply = [&](http::status status, const json& value) { respond(makeResponse(request, status, value)); };
    auto method = request.method();

    if (path == "/api/cli/v1/usage" && method == http::verb::get) {
        std::string authorization(request[http::field::authorization]);
        std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
        bool known = token.rfind("vlm_guest_", 0) == 0 && revoked_.count(token) == 0;
        return known ? reply(http::status::ok, {{"used", 0}}) : reply(http::status::unauthorized, {{"error", "Unknown access pass."}});
    }
    if (path == "/api/cli/v1/responses" && method == http::verb::post) {
        std::string token = "vlm_guest_" + randomToken(32);
        issued_.insert(token);
        return reply(http::status::ok, {{"access_token", token}});
    }
    if (path.rfind("/api/remote/", 0) == 0 && !authorised(request)) {
        return reply(http::status::unauthorized, {{"error", "Sign in to Velmora again."}});
    }
    if (path == "/api/remote/account" && method == http::verb::post) {
        return reply(http::status::ok, {{"signedIn", true}, {"username", "member"}});
    }
    if (path == "/api/remote/account" && method == http::verb::delete_) {
        revoked_.insert(std::string(request["X-Velmora-Zovovud-Access"]));
        if (auto host = host_.lock()) host->drop();
        return reply(http::status::no_content, {});
    }
    if (path == "/api/remote/devices" && method == http::verb::post) {
        json registration = body;
        registration["headers"] = {{"authorization", std::string(request[http::field::authorization])},
                                   {"x-velmora-zovovud-access", std::string(request["X-Velmora-Zovovud-Access"])},
                                   {"content-type", std::string(request[http::field::content_type])}};
        registrations_.push_back(registration);
        return reply(http::status::ok, {{"ok", true}});
    }
    if (path == "/api/remote/ticket" && method == http::verb::post) {
        if (ticketStatus_ != 0) {
            return reply(static_cast<http::status>(ticketStatus_), {{"error", "The relay ticket was refused."}});
        }
        std::string ticket = "tkt_" + randomToken(24);
        tickets_.insert(ticket);
        // The computer comes back the way it reached the service (a name
        // only a proxy knows, for example).
        std::string host(request[http::field::host]);
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port_);
        std::string base = relayBase_.empty() ? "ws://" + host : relayBase_;
        return reply(http::status::ok, {{"url", base + "/relay?region=local"}, {"ticket", ticket}});
    }
    if (path == "/_dev/phone" && method == http::verb::post) return phone(request, body, std::move(respond));
    if (path == "/_dev/drop" && method == http::verb::post) {
        auto host = host_.lock();
        if (host) host->drop();
        return reply(http::status::ok, {{"dropped", host != nullptr}});
    }
    if (path == "/_dev/ticket-status" && method == http::verb::post) {
        ticketStatus_ = body.value("status", 0);
        return reply(http::status::ok, {{"status", ticketStatus_}});
    }
    if (path == "/_dev/state" && method == http::verb::get) {
        return reply(http::status::ok, {{"hostConnected", !host_.expired()},
                                        {"registrations", registrations_},
                                        {"ticketsIssued", tickets_.size()},
                                        {"connections", connections_},
                                        {"framesFromHost", framesFromHost_},
                                        {"hostCloses", hostCloses_}});
    }
    reply(http::status::not_found, {{"error", "Not found."}});
}

// Sends one payload to the computer on a channel and answers with the
// first frame the computer sends back on that channel.
void Service::phone(const Request& request, const json& body, Respond respond) {
    auto host = host_.lock();
    if (!host) return respond(makeResponse(request, http::status::conflict, {{"error", "No computer is connected."}}));
    if (!body.is_object() || !body["channel"].is_string() || !body["payload"].is_string()) {
        return respond(makeResponse(request, http::status::bad_request, {{"error", "Send a channel and a payload."}}));
    }
    std::string channel = body["channel"];
    double timeout = body.value("timeout", 30.0);
    unclaimed_.erase(channel);
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(static_cast<long>(timeout * 1000)));
    waiters_[channel].push_back({std::move(respond), timer, request});
    timer->async_wait([this, channel, timer](beast::error_code ec) {
        if (ec) return;
        auto& waiting = waiters_[channel];
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->timer == timer) {
                auto waiter = std::move(*it);
                waiting.erase(it);
                waiter.respond(makeResponse(waiter.request, http::status::gateway_timeout, {{"error", "No reply."}}));
                return;
            }
        }
    });
    json frame{{"v", 1}, {"type", "relay.frame"}, {"channel", channel}, {"payload", body["payload"]}};
    host->send(frame.dump());
}

void RelaySession::start(Request request) {
    auto self = shared_from_this();
    socket_.async_accept(request, [self](beast::error_code ec) {
        if (ec) return;
        self->service_.hostConnected(self);
        self->read();
    });
}

void RelaySession::read() {
    auto self = shared_from_this();
    socket_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::closed) {
                const auto& reason = self->socket_.reason();
                self->service_.hostClosed(reason.code, std::string(reason.reason.data(), reason.reason.size()));
            }
            self->service_.hostGone(self);
            return;
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        if (self->socket_.got_text()) self->service_.frameFromHost(text);
        self->read();
    });
}

void RelaySession::send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) write();
}

void RelaySession::write() {
    auto self = shared_from_this();
    socket_.text(true);
    socket_.async_write(asio::buffer(outbox_.front()), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->outbox_.pop_front();
        if (!self->outbox_.empty()) self->write();
    });
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Service& service) : stream_(std::move(socket)), service_(service) {}
    void read() {
        request_ = {};
        // A phone may send the largest payload a relay frame carries (4 MB).
        parser_.emplace();
        parser_->body_limit(16 * 1024 * 1024);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->request_ = self->parser_->release();
            self->dispatch();
        });
    }

private:
    void dispatch() {
        if (websocket::is_upgrade(request_)) {
            std::string target(request_.target());
            if (target.rfind("/relay", 0) == 0 && service_.acceptsRelay(request_)) {
                std::make_shared<RelaySession>(stream_.release_socket(), service_)->start(std::move(request_));
                return;
            }
            return write(makeResponse(request_, http::status::unauthorized, {{"error", "Invalid relay ticket."}}));
        }
        auto self = shared_from_this();
        service_.handle(request_, [self](Response response) { self->write(std::move(response)); });
    }

    void write(Response response) {
        auto self = shared_from_this();
        auto message = std::make_shared<Response>(std::move(response));
        http::async_write(stream_, *message, [self, message](beast::error_code ec, std::size_t) {
            if (ec || message->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    Service& service_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
};

}  // namespace

struct DevServer::Impl {
    explicit Impl(std::string relayBase) : service(io, port, std::move(relayBase)) {}
    asio::io_context io;
    tcp::acceptor acceptor{io};
    int port = 0;
    Service service;
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<HttpSession>(std::move(socket), service)->read();
            accept();
        });
    }
};

DevServer::DevServer(DevServerOptions options) : impl_(std::make_unique<Impl>(options.relayBase)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

DevServer::~DevServer() { stop(); }

int DevServer::port() const { return impl_->port; }

void DevServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->io.stop();
    impl_->thread.join();
}

}  // namespace velmora::devservice
