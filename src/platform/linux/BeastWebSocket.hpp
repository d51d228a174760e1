#pragma once

#include <memory>

#include "platform/ProxyResolver.hpp"
#include "platform/WebSocket.hpp"
#include "platform/linux/TrustStore.hpp"

namespace velmora {

// WebSocket client connections over Boost.Beast, each with a network thread
// of its own that ends with the connection. A connection goes where
// `proxies` decides: through an http proxy, in a CONNECT tunnel (TLS then
// runs inside it, to the address's own host); without a resolver, directly.
// TLS trusts the system's store plus `trust`.
class BeastWebSocketConnector final : public WebSocketConnector {
public:
    explicit BeastWebSocketConnector(std::shared_ptr<const ProxyResolver> proxies = nullptr, ExtraTrust trust = {})
        : proxies_(std::move(proxies)), trust_(std::move(trust)) {}
    // The proxy decision runs here, on the caller's thread.
    std::shared_ptr<WebSocketConnection> connect(const WebSocketRequest& request, WebSocketEvents events) override;

private:
    std::shared_ptr<const ProxyResolver> proxies_;
    ExtraTrust trust_;
};

}  // namespace velmora
