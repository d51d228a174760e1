#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/ProxyResolver.hpp"

namespace velmora {

// What the desktop's network-proxy settings say for an address, through
// GIO's default proxy resolver (GNOME's manual and automatic settings, a
// proxy script through libproxy): proxy addresses in order of preference,
// "direct://" for none. Just "direct://" when GIO cannot be opened or fails.
std::vector<std::string> desktopProxyLookup(const std::string& url);

// The program's one proxy decision: the proxy variables of `environment`
// (which must outlive it), else, in a desktop session (a display is named),
// the desktop's settings.
std::shared_ptr<const ProxyResolver> makeProxyResolver(const Environment& environment);

}  // namespace velmora
