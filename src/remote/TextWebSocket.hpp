#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/Platform.hpp"

namespace velmora {

// A text WebSocket client: text sent before the socket opens waits and goes
// out in order once it does, a ping every 20 seconds keeps the connection
// alive, and the end of a connection is reported once through `onClose`,
// unless the owner stopped it. `onOpen` and `onClose` are delivered on the
// socket's own serial queue "app.velmora.bar.websocket"; `onText` straight
// from the connection's network thread, so that a text costs no hop before
// its owner's queue takes it.
class TextWebSocket {
public:
    struct Timing {
        double pingInterval = 20;
        // A socket that has not opened this long after `start` is closed.
        double openTimeout = 60;
        // A ping whose pong has not come back this long after it ends the connection.
        double pongTimeout = 20;
        // How long a stopped connection waits, in the background, for the
        // peer to answer its close frame.
        double closeWait = 1;
    };
    struct Limits {
        // A larger message from the peer ends the connection (close code 1009).
        std::size_t maxMessageBytes = 4 * 1024 * 1024;
        // Text sent before the socket opens beyond this (one text is always
        // taken) ends the connection with `onClose`; the waiting text is dropped.
        std::size_t maxPendingBytes = 4 * 1024 * 1024;
        // Text waiting to be written to an open socket beyond this ends the connection.
        std::size_t maxQueuedBytes = 16 * 1024 * 1024;
    };

    TextWebSocket(Platform& platform, std::string url, Timing timing, Limits limits);
    TextWebSocket(Platform& platform, std::string url, Timing timing)
        : TextWebSocket(platform, std::move(url), timing, Limits{}) {}
    TextWebSocket(Platform& platform, std::string url) : TextWebSocket(platform, std::move(url), Timing{}, Limits{}) {}
    // Stops the socket (without `onClose`) and waits until it is quiet.
    ~TextWebSocket();
    TextWebSocket(const TextWebSocket&) = delete;
    TextWebSocket& operator=(const TextWebSocket&) = delete;

    // Set before `start`.
    std::function<void()> onOpen;
    std::function<void(const std::string& text)> onText;
    std::function<void(const std::string& reason)> onClose;

    const std::string& url() const { return url_; }
    void start();
    void send(std::string text);
    // Closes with code 1000 and the reason. Once it returns no callback runs
    // any more and the socket cannot start again; the close handshake itself
    // finishes in the background without holding the caller.
    void stop(const std::string& reason);

private:
    struct State;
    std::string url_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
