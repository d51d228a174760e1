#pragma once

#include "platform/WebSocket.hpp"

namespace velmora {

// WebSocket client connections over Boost.Beast, each with a network thread
// of its own that ends with the connection.
class BeastWebSocketConnector final : public WebSocketConnector {
public:
    std::shared_ptr<WebSocketConnection> connect(const WebSocketRequest& request, WebSocketEvents events) override;
};

}  // namespace velmora
