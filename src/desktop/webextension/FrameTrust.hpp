#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// What the page's own process knows about the frame that posted to the bridge.
struct BridgeSender {
    bool isMainFrame = false;
    // The frame document's security origin as the page serialises it
    // ("https://host:port", "null" when opaque).
    std::string securityOrigin;
    // The page's current URL (its main frame's).
    std::string pageURL;
};

// Longest message body passed on; longer ones are dropped in the page's process.
constexpr std::size_t kMaximumBridgeMessageBytes = 1 << 20;

// Whether a message from `sender` may reach the view: only the main frame,
// whose security origin and page URL are both https and of the same scheme,
// host and port as `trustedOrigin`.
bool mayReachBridge(const BridgeSender& sender, std::string_view trustedOrigin);

}  // namespace velmora
