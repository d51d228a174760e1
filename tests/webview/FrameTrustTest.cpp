#include <gtest/gtest.h>

#include "desktop/webextension/FrameTrust.hpp"

namespace velmora {
namespace {

struct Case {
    const char* name;
    BridgeSender sender;
    bool reaches;
};

TEST(FrameTrust, OnlyTheMainFrameOfTheTrustedOriginReachesTheBridge) {
    const std::string trusted = "https://velmora.test:8443";
    const std::string page = "https://velmora.test:8443/app?x=1";
    const Case cases[] = {
        {"main frame of the trusted origin", {true, "https://velmora.test:8443", page}, true},
        {"host in other letters", {true, "https://VELMORA.test:8443", "https://Velmora.Test:8443/"}, true},
        {"child frame of the same origin", {false, "https://velmora.test:8443", page}, false},
        {"another port", {true, "https://velmora.test:9443", "https://velmora.test:9443/"}, false},
        {"the default port is another port", {true, "https://velmora.test", "https://velmora.test/"}, false},
        {"plain http", {true, "http://velmora.test:8443", "http://velmora.test:8443/"}, false},
        {"another host", {true, "https://evil.test:8443", "https://evil.test:8443/"}, false},
        {"a subdomain", {true, "https://app.velmora.test:8443", "https://app.velmora.test:8443/"}, false},
        {"opaque origin on the trusted page", {true, "null", page}, false},
        {"no origin", {true, "", page}, false},
        {"trusted origin, page elsewhere", {true, "https://velmora.test:8443", "https://evil.test:8443/"}, false},
        {"trusted page, origin elsewhere", {true, "https://evil.test:8443", page}, false},
        {"page without a host", {true, "https://velmora.test:8443", "about:blank"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(mayReachBridge(c.sender, trusted), c.reaches) << c.name;
}

TEST(FrameTrust, AnUntrustworthyTrustedOriginTrustsNothing) {
    BridgeSender http{true, "http://velmora.test", "http://velmora.test/"};
    EXPECT_FALSE(mayReachBridge(http, "http://velmora.test"));
    BridgeSender any{true, "https://velmora.test", "https://velmora.test/"};
    EXPECT_FALSE(mayReachBridge(any, ""));
    EXPECT_FALSE(mayReachBridge(any, "not a url"));
    EXPECT_TRUE(mayReachBridge(any, "https://velmora.test"));
    EXPECT_TRUE(mayReachBridge(any, "https://velmora.test:443"));
}

}  // namespace
}  // namespace velmora
