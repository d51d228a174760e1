#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmora {

struct WebSocketRequest {
    std::string url;  // "ws://…" or "wss://…"
    std::map<std::string, std::string> headers;
    // A message from the peer larger than this ends the connection with close
    // code 1009 (message too big) and `onClose`.
    std::size_t maxMessageBytes = 16 * 1024 * 1024;
    // Sends never wait: once this many bytes wait to be written, a further
    // send ends the connection with `onClose`. A send into an empty outbox is
    // always taken, whatever its size.
    std::size_t maxQueuedBytes = 16 * 1024 * 1024;
    // How long `close` waits in the background for the peer's answer (and for
    // a frame still being written before the close frame).
    double closeWaitSeconds = 1;
};

// How a connection ended without its owner closing it: either the peer sent a
// close frame (its code and the raw bytes of its reason), or the connection
// failed (a complete sentence saying why).
struct WebSocketClosure {
    bool closedByPeer = false;
    int code = 0;
    std::string reason;
    std::string error;
};

// Events of one connection, delivered on its network thread. `onClose` comes
// at most once and nothing follows it.
struct WebSocketEvents {
    std::function<void()> onOpen;
    std::function<void(const std::string& data, bool binary)> onMessage;
    std::function<void()> onPong;
    std::function<void(const WebSocketClosure&)> onClose;
};

// One client connection. Sends made before it opened wait for the opening;
// a send or ping that fails ends the connection through `onClose`.
class WebSocketConnection {
public:
    // Without an earlier `close`: drops the connection without a close frame
    // and returns after the network thread ended, unless called from that
    // thread. After `close`: the close goes on in the background.
    virtual ~WebSocketConnection() = default;
    virtual void sendText(const std::string& text) = 0;
    virtual void sendBinary(const std::string& bytes) = 0;
    // The peer's pong arrives as `onPong`.
    virtual void ping() = 0;
    // Sends a close frame (after the frame being written, if any; frames not
    // yet begun are dropped) and ends the connection in the background,
    // waiting `closeWaitSeconds` at most for the peer's answer. Returns at once;
    // no event is delivered once this is called. The network thread ends on
    // its own when the connection has.
    virtual void close(int code, const std::string& reason) = 0;
};

class WebSocketConnector {
public:
    virtual ~WebSocketConnector() = default;
    // Starts connecting at once (TLS for "wss", with the system's certificate
    // store and host name verification). Throws Error for an address that is
    // not a ws or wss URL.
    virtual std::shared_ptr<WebSocketConnection> connect(const WebSocketRequest& request, WebSocketEvents events) = 0;
};

}  // namespace velmora
