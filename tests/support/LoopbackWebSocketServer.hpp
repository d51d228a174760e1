#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// A WebSocket server on 127.0.0.1 with a port of its own and one network
// thread, with switches for the failures a client must survive.
class LoopbackWebSocketServer {
public:
    struct Upgrade {
        std::string target;                          // path and query
        std::map<std::string, std::string> headers;  // lower-case names
    };
    struct ClientClose {
        int code = 0;
        std::string reason;
    };
    // Whether to accept an upgrade request; the default accepts all.
    using Acceptor = std::function<bool(const Upgrade&)>;
    // The messages to send back for one received; the default echoes it.
    using Responder = std::function<std::vector<std::string>(const std::string& message)>;

    LoopbackWebSocketServer();
    ~LoopbackWebSocketServer();
    LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
    LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

    int port() const;
    std::string url(const std::string& target = "/") const;

    void setAcceptor(Acceptor acceptor);
    void setResponder(Responder responder);
    // Answer every upgrade with 403 Forbidden.
    void refuseUpgrades(bool refuse);
    // Never read from connections accepted afterwards, so their pings go
    // unanswered (pongs are sent while reading).
    void answerPings(bool answer);
    // Send replies and `broadcast` texts as binary frames.
    void sendBinaryFrames(bool binary);
    // After this many received messages on a connection, drop its TCP
    // connection without a close frame (a close mid-stream). 0: never.
    void dropAfterMessages(int count);

    // Sends a text (or binary, with the switch) to every open connection.
    void broadcast(const std::string& text);
    // Sends the texts in order to every open connection, in one turn of the network thread.
    void broadcast(const std::vector<std::string>& texts);
    // Sends a close frame to every open connection; no code means an empty close frame.
    void closeAll(std::optional<int> code, const std::string& reason);
    // Drops every connection without a close frame.
    void dropAll();

    std::vector<Upgrade> upgrades() const;
    std::vector<std::string> received() const;
    std::vector<ClientClose> clientCloses() const;
    int pingsReceived() const;
    // Connections whose TCP socket is still open on the server's side.
    int openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that takes connections into its backlog and never
// answers them, so a WebSocket to it stays connecting.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string url(const std::string& target = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace velmora::testing
