#pragma once

#include <memory>
#include <string>

namespace velmora::devservice {

struct DevServerOptions {
    int port = 0;  // 0: any free port
    // Where relay tickets send the computer, "ws://host[:port]" or
    // "wss://host[:port]"; empty: ws:// and the host the ticket request was
    // sent to (its Host header).
    std::string relayBase;
};

// The service's HTTP API, the relay WebSocket and the control endpoints a
// "phone" and tests use, on 127.0.0.1. Runs on a thread of its own.
class DevServer {
public:
    explicit DevServer(DevServerOptions options);
    ~DevServer();
    int port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::devservice
