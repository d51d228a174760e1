#pragma once

#include <string>

#include "platform/ProxyResolver.hpp"

namespace velmora {

// Asks an http proxy for a CONNECT tunnel to host:port and closes it once
// the proxy answered. Empty when the tunnel opened; otherwise a sentence
// saying why not (without the proxy's password). Blocks for at most
// `timeoutSeconds`; any thread.
std::string probeProxyTunnel(const ProxyServer& proxy, const std::string& host, int port, double timeoutSeconds);

}  // namespace velmora
