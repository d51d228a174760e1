#include "platform/linux/BeastWebSocket.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Error.hpp"
#include "platform/ProxySettings.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr const char* kFellBehind = "The WebSocket connection fell behind: too much text was waiting to be sent.";

// Runs the connection's handlers until it has ended. After handling
// something the thread keeps polling briefly before it sleeps in the kernel
// again: a received frame is usually answered within microseconds by another
// thread, and waking a sleeping thread costs tens of microseconds on a
// virtual machine. One connection's thread at a time polls, so a process
// with many connections never spins more than one core.
void runConnection(asio::io_context& io) {
    static std::atomic<bool> someonePolls{false};
    constexpr auto kPoll = std::chrono::microseconds(60);
    while (io.run_one() > 0) {
        bool expected = false;
        if (!someonePolls.compare_exchange_strong(expected, true)) continue;
        struct Release {
            ~Release() { someonePolls.store(false); }
        } release;
        auto until = std::chrono::steady_clock::now() + kPoll;
        while (!io.stopped()) {
            if (io.poll() > 0) {
                until = std::chrono::steady_clock::now() + kPoll;
            } else if (std::chrono::steady_clock::now() < until) {
                ::sched_yield();
            } else {
                break;
            }
        }
    }
}

struct Address {
    bool secure = false;
    std::string host;        // for resolving and TLS: no brackets
    std::string port;
    std::string hostHeader;  // as the Host header wants it
    std::string target;      // path and query
};

// Where the TCP connection goes first: the address itself, or an http proxy
// that opens a tunnel to it. `error` ends the connection before it starts.
struct Route {
    std::optional<ProxyServer> proxy;
    std::string error;
};

std::optional<Address> parseAddress(const std::string& url) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    Address address;
    if (scheme == "wss") {
        address.secure = true;
    } else if (scheme != "ws") {
        return std::nullopt;
    }
    std::string rest = url.substr(schemeEnd + 3);
    auto fragment = rest.find('#');
    if (fragment != std::string::npos) rest.erase(fragment);
    auto authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    address.target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (address.target[0] == '?') address.target.insert(0, "/");
    auto at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        auto bracket = authority.find(']');
        if (bracket == std::string::npos) return std::nullopt;
        address.host = authority.substr(1, bracket - 1);
        if (bracket + 1 < authority.size()) {
            if (authority[bracket + 1] != ':') return std::nullopt;
            portText = authority.substr(bracket + 2);
        }
    } else {
        auto colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (address.host.empty()) return std::nullopt;
    if (!portText.empty() && (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
                              std::stoul(portText) > 65535)) {
        return std::nullopt;
    }
    address.port = portText.empty() ? (address.secure ? "443" : "80") : portText;
    address.hostHeader = authority;
    return address;
}

std::string describe(const beast::error_code& error) {
    std::string text = error.message();
    if (!text.empty() && text.back() != '.') text += '.';
    return "The WebSocket connection failed: " + text;
}

// The owner's events, which can be detached from any thread; once detached
// (or once the closing event went out) nothing more is delivered.
class EventSink {
public:
    explicit EventSink(WebSocketEvents events) : events_(std::move(events)) {}

    void detach() {
        std::lock_guard lock(mutex_);
        detached_ = true;
        events_ = {};
    }

    template <typename Invoke>
    void deliver(Invoke invoke) {
        WebSocketEvents events;
        {
            std::lock_guard lock(mutex_);
            if (detached_) return;
            events = events_;
        }
        invoke(events);
    }

    void finish(const WebSocketClosure& closure) {
        WebSocketEvents events;
        {
            std::lock_guard lock(mutex_);
            if (detached_) return;
            detached_ = true;
            events = std::move(events_);
            events_ = {};
        }
        if (events.onClose) events.onClose(closure);
    }

private:
    std::mutex mutex_;
    WebSocketEvents events_;
    bool detached_ = false;
};

// What the owner's thread and the network thread share about one connection.
struct Shared {
    // Bytes of text and binary frames sent and not yet written or dropped.
    std::atomic<std::size_t> queuedBytes{0};
    // The session finished: later sends and pings are dropped at once.
    std::atomic<bool> ended{false};
};

// Runs on the network thread only.
class Session {
public:
    virtual ~Session() = default;
    virtual void start() = 0;
    virtual void send(std::string data, bool binary) = 0;
    virtual void ping() = 0;
    virtual void close(int code, std::string reason) = 0;
    virtual void fellBehind() = 0;
};

template <typename Next>
struct StreamFor;
template <>
struct StreamFor<beast::tcp_stream> {
    static websocket::stream<beast::tcp_stream> make(asio::io_context& io, ssl::context*) {
        return websocket::stream<beast::tcp_stream>(io);
    }
};
template <>
struct StreamFor<beast::ssl_stream<beast::tcp_stream>> {
    static websocket::stream<beast::ssl_stream<beast::tcp_stream>> make(asio::io_context& io, ssl::context* context) {
        return websocket::stream<beast::ssl_stream<beast::tcp_stream>>(io, *context);
    }
};

template <typename Next>
class StreamSession final : public Session, public std::enable_shared_from_this<StreamSession<Next>> {
    static constexpr bool kSecure = !std::is_same_v<Next, beast::tcp_stream>;

public:
    StreamSession(asio::io_context& io, ssl::context* tls, Address address, Route route, const WebSocketRequest& request,
                  std::shared_ptr<EventSink> sink, std::shared_ptr<Shared> shared)
        : io_(io),
          route_(std::move(route)),
          resolver_(io),
          ws_(StreamFor<Next>::make(io, tls)),
          closeTimer_(io),
          closeWait_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(request.closeWaitSeconds))),
          address_(std::move(address)),
          headers_(request.headers),
          sink_(std::move(sink)),
          shared_(std::move(shared)) {
        ws_.read_message_max(request.maxMessageBytes);
    }

    void start() override {
        if (!route_.error.empty()) return failWith(route_.error);
        const std::string& host = route_.proxy ? route_.proxy->host : address_.host;
        const std::string port = route_.proxy ? std::to_string(route_.proxy->port) : address_.port;
        // A literal address (the local gateway's 127.0.0.1) needs no resolver,
        // whose lookups take a thread of their own for the connection's life.
        beast::error_code literal;
        auto ip = asio::ip::make_address(host, literal);
        if (!literal) {
            auto portNumber = static_cast<unsigned short>(std::stoul(port));
            beast::get_lowest_layer(ws_).async_connect(
                tcp::endpoint(ip, portNumber),
                [self = this->shared_from_this()](beast::error_code error) { self->onConnect(error); });
            return;
        }
        resolver_.async_resolve(host, port,
                                [self = this->shared_from_this()](beast::error_code error, tcp::resolver::results_type results) {
                                    self->onResolve(error, results);
                                });
    }

    void send(std::string data, bool binary) override {
        if (finished_ || closing_) {
            shared_->queuedBytes -= data.size();
            return;
        }
        outbox_.push_back({binary ? Kind::binary : Kind::text, std::move(data), 0});
        pump();
    }

    void ping() override {
        if (finished_ || closing_) return;
        outbox_.push_back({Kind::ping, {}, 0});
        pump();
    }

    // The close frame goes out after the frame being written, whose buffer
    // the write still reads; nothing else queued goes out.
    void close(int code, std::string reason) override {
        if (finished_ || closing_) return;
        closing_ = true;
        if (!open_) {
            abort();
            return;
        }
        dropWaiting();
        outbox_.push_back({Kind::close, std::move(reason), code});
        closeTimer_.expires_after(closeWait_);
        closeTimer_.async_wait([self = this->shared_from_this()](beast::error_code error) {
            if (!error) self->finishQuietly();
        });
        pump();
    }

    void fellBehind() override {
        if (finished_) return;
        finished_ = true;
        shared_->ended = true;
        if (!closing_) {
            WebSocketClosure closure;
            closure.error = kFellBehind;
            sink_->finish(closure);
        }
        abort();
    }

private:
    enum class Kind { text, binary, ping, close };
    struct Outgoing {
        Kind kind;
        std::string data;
        int code;
    };

    void onResolve(beast::error_code error, const tcp::resolver::results_type& results) {
        if (error) return failReaching(error);
        beast::get_lowest_layer(ws_).async_connect(
            results, [self = this->shared_from_this()](beast::error_code error, const tcp::endpoint&) {
                self->onConnect(error);
            });
    }

    void onConnect(beast::error_code error) {
        if (error) return failReaching(error);
        // Replies are small frames sent back to back: without this, each one
        // after the first waits for the peer's delayed acknowledgement (up to 40 ms).
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        if (!route_.proxy) return onTransport();
        tunnelRequest_ = connectRequest(*route_.proxy, address_.host, std::stoi(address_.port));
        asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(tunnelRequest_),
                          [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) return self->failReaching(e);
                              self->readTunnelReply();
                          });
    }

    // The proxy's answer is read a piece at a time up to its blank line;
    // nothing may follow it before the client speaks.
    void readTunnelReply() {
        beast::get_lowest_layer(ws_).async_read_some(
            asio::buffer(tunnelChunk_), [self = this->shared_from_this()](beast::error_code error, std::size_t read) {
                self->onTunnelReply(error, read);
            });
    }

    void onTunnelReply(beast::error_code error, std::size_t read) {
        if (error) return failReaching(error);
        tunnelReply_.append(tunnelChunk_.data(), read);
        auto reply = parseConnectReply(tunnelReply_);
        if (!reply) return readTunnelReply();
        std::string target = address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
        target += ":" + address_.port;
        if (reply->status < 200 || reply->status > 299 || reply->length != tunnelReply_.size()) {
            return failWith(proxyRefusedText(*route_.proxy, target, reply->status));
        }
        tunnelReply_.clear();
        tunnelReply_.shrink_to_fit();
        onTransport();
    }

    void onTransport() {
        if constexpr (kSecure) {
            auto& tlsStream = ws_.next_layer();
            if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), address_.host.c_str())) {
                return fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            }
            tlsStream.set_verify_mode(ssl::verify_peer);
            tlsStream.set_verify_callback(ssl::host_name_verification(address_.host));
            tlsStream.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code e) {
                self->onSecured(e);
            });
        } else {
            onSecured({});
        }
    }

    void onSecured(beast::error_code error) {
        if constexpr (kSecure) {
            long verifyResult = error ? ::SSL_get_verify_result(ws_.next_layer().native_handle()) : X509_V_OK;
            if (verifyResult != X509_V_OK) {
                return failWith("The certificate of " + address_.host + " is not trusted (" +
                                certificateProblem(verifyResult) + ").");
            }
        }
        if (error) return fail(error);
        ws_.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "Velmora Zovovud");
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        std::weak_ptr<EventSink> sink = sink_;
        ws_.control_callback([sink](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (auto events = sink.lock()) {
                events->deliver([](WebSocketEvents& e) {
                    if (e.onPong) e.onPong();
                });
            }
        });
        ws_.async_handshake(address_.hostHeader, address_.target,
                            [self = this->shared_from_this()](beast::error_code e) { self->onHandshake(e); });
    }

    void onHandshake(beast::error_code error) {
        if (error) return fail(error);
        open_ = true;
        sink_->deliver([](WebSocketEvents& e) {
            if (e.onOpen) e.onOpen();
        });
        read();
        pump();
    }

    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
            self->onRead(error);
        });
    }

    void onRead(beast::error_code error) {
        if (error) {
            if (closing_ || finished_) return finishQuietly();
            if (error == websocket::error::closed) {
                WebSocketClosure closure;
                closure.closedByPeer = true;
                closure.code = ws_.reason().code;
                closure.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
                finished_ = true;
                shared_->ended = true;
                sink_->finish(closure);
                abort();
                return;
            }
            return fail(error);
        }
        std::string data = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // One large message must not keep its buffer for the connection's life.
        if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
        bool binary = ws_.got_binary();
        sink_->deliver([&](WebSocketEvents& e) {
            if (e.onMessage) e.onMessage(data, binary);
        });
        read();
    }

    // One frame at a time: writes, pings and the close never overlap.
    void pump() {
        if (!open_ || writing_ || finished_ || outbox_.empty()) return;
        writing_ = true;
        Outgoing& next = outbox_.front();
        auto self = this->shared_from_this();
        switch (next.kind) {
            case Kind::text:
            case Kind::binary:
                ws_.binary(next.kind == Kind::binary);
                ws_.async_write(asio::buffer(next.data),
                                [self](beast::error_code error, std::size_t) { self->onWritten(error); });
                break;
            case Kind::ping:
                ws_.async_ping({}, [self](beast::error_code error) { self->onWritten(error); });
                break;
            case Kind::close: {
                websocket::close_reason reason(static_cast<std::uint16_t>(next.code));
                // A close reason holds at most 123 bytes.
                reason.reason = next.data.substr(0, 123);
                ws_.async_close(reason, [self](beast::error_code) { self->finishQuietly(); });
                break;
            }
        }
    }

    // The entry just written leaves the outbox only now: until this handler
    // ran, the write read its buffer (large frames are masked in chunks).
    void onWritten(beast::error_code error) {
        writing_ = false;
        if (!outbox_.empty()) {
            release(outbox_.front());
            outbox_.pop_front();
        }
        if (error) {
            if (closing_ || finished_) return finishQuietly();
            return fail(error);
        }
        pump();
    }

    void release(const Outgoing& entry) {
        if (entry.kind == Kind::text || entry.kind == Kind::binary) shared_->queuedBytes -= entry.data.size();
    }

    // Drops every entry but the one being written.
    void dropWaiting() {
        std::size_t keep = writing_ ? 1 : 0;
        while (outbox_.size() > keep) {
            release(outbox_.back());
            outbox_.pop_back();
        }
    }

    void fail(beast::error_code error) { failWith(describe(error)); }

    void failWith(const std::string& text) {
        if (finished_) return;
        finished_ = true;
        shared_->ended = true;
        if (!closing_) {
            WebSocketClosure closure;
            closure.error = text;
            sink_->finish(closure);
        }
        abort();
    }

    // Before the tunnel is open, a failure to reach the first hop is the proxy's.
    void failReaching(beast::error_code error) {
        if (!route_.proxy) return fail(error);
        failWith(proxyUnreachableText(*route_.proxy, error.message()));
    }

    void finishQuietly() {
        finished_ = true;
        abort();
    }

    // Ends the session: closes the socket and stops the connection's io
    // context, so its thread ends now. Waiting for the cancelled handlers is
    // not enough: a close that the stream suspended behind a read can stay
    // saved in the stream for ever, holding the session and the thread. The
    // io context's shutdown then destroys what is left unrun.
    void abort() {
        finished_ = true;
        shared_->ended = true;
        dropWaiting();
        closeTimer_.cancel();
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        io_.stop();
    }

    asio::io_context& io_;
    Route route_;
    std::string tunnelRequest_;
    std::string tunnelReply_;
    std::array<char, 1024> tunnelChunk_{};
    tcp::resolver resolver_;
    websocket::stream<Next> ws_;
    asio::steady_timer closeTimer_;
    std::chrono::steady_clock::duration closeWait_;
    Address address_;
    std::map<std::string, std::string> headers_;
    std::shared_ptr<EventSink> sink_;
    std::shared_ptr<Shared> shared_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outbox_;
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

class BeastConnection final : public WebSocketConnection {
public:
    BeastConnection(const Address& address, Route route, const ExtraTrust& trust, const WebSocketRequest& request,
                    WebSocketEvents events)
        : maxQueuedBytes_(request.maxQueuedBytes), sink_(std::make_shared<EventSink>(std::move(events))) {
        if (address.secure) {
            tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
            trustSystemAndExtra(tls_->native_handle(), trust);
            tls_->set_verify_mode(ssl::verify_peer);
            session_ = std::make_shared<StreamSession<beast::ssl_stream<beast::tcp_stream>>>(
                *io_, tls_.get(), address, std::move(route), request, sink_, shared_);
        } else {
            session_ = std::make_shared<StreamSession<beast::tcp_stream>>(*io_, nullptr, address, std::move(route),
                                                                          request, sink_, shared_);
        }
        asio::post(*io_, [session = session_] { session->start(); });
        // The thread shares the io context and the TLS context, so it may run
        // on after the connection object is gone: after `close`, or when the
        // connection was dropped from its own thread.
        thread_ = std::thread([io = io_, tls = tls_] {
            ::pthread_setname_np(::pthread_self(), "velmora-socket");
            runConnection(*io);
        });
        threadId_ = thread_.get_id();
    }

    ~BeastConnection() override {
        sink_->detach();
        if (closed_) return;
        io_->stop();
        end();
    }

    void sendText(const std::string& text) override { send(text, false); }
    void sendBinary(const std::string& bytes) override { send(bytes, true); }
    void ping() override {
        if (!shared_->ended) post([](Session& s) { s.ping(); });
    }

    // The session ends itself within the close wait of the close frame, and
    // its thread then finishes on its own.
    void close(int code, const std::string& reason) override {
        sink_->detach();
        if (closed_) return;
        closed_ = true;
        post([code, reason](Session& s) { s.close(code, reason); });
        if (thread_.joinable()) thread_.detach();
    }

private:
    void send(const std::string& data, bool binary) {
        if (shared_->ended || closed_) return;
        std::size_t waiting = shared_->queuedBytes.fetch_add(data.size());
        if (waiting > 0 && waiting + data.size() > maxQueuedBytes_) {
            shared_->queuedBytes -= data.size();
            shared_->ended = true;
            post([](Session& s) { s.fellBehind(); });
            return;
        }
        // The one copy of the text on its way out: the session keeps it until written.
        post([data = data, binary](Session& s) mutable { s.send(std::move(data), binary); });
    }

    template <typename Action>
    void post(Action action) {
        asio::post(*io_, [session = session_, action = std::move(action)]() mutable { action(*session); });
    }

    void end() {
        if (!thread_.joinable()) return;
        if (std::this_thread::get_id() == threadId_) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    std::size_t maxQueuedBytes_;
    std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>(1);
    std::shared_ptr<ssl::context> tls_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<EventSink> sink_;
    std::shared_ptr<Session> session_;
    std::thread thread_;
    std::thread::id threadId_;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<WebSocketConnection> BeastWebSocketConnector::connect(const WebSocketRequest& request,
                                                                      WebSocketEvents events) {
    auto address = parseAddress(request.url);
    if (!address) throw Error("VelmoraWebSocket", 1, "The WebSocket address “" + request.url + "” is not valid.");
    Route route;
    if (proxies_) {
        ProxyDecision decision = proxies_->proxyFor(request.url);
        route.proxy = decision.proxy;
        route.error = decision.error;
        if (route.proxy && route.proxy->scheme != "http") route.error = proxyUnsupportedText(*route.proxy);
    }
    return std::make_shared<BeastConnection>(*address, std::move(route), trust_, request, std::move(events));
}

}  // namespace velmora
