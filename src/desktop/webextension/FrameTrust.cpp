#include "desktop/webextension/FrameTrust.hpp"

#include "platform/WebURL.hpp"

namespace velmora {

bool mayReachBridge(const BridgeSender& sender, std::string_view trustedOrigin) {
    if (!sender.isMainFrame) return false;
    auto trusted = parseWebURL(trustedOrigin);
    if (!trusted || trusted->scheme != "https") return false;
    auto origin = parseWebURL(sender.securityOrigin);
    auto page = parseWebURL(sender.pageURL);
    return origin && page && sameOrigin(*origin, *trusted) && sameOrigin(*page, *trusted);
}

}  // namespace velmora
