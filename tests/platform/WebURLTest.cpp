#include "platform/WebURL.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(WebURL, SplitsEveryPart) {
    auto url = parseWebURL("HTTPS://me:secret@Velmora.Example:8443/chatgpt/?code=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->user, "me");
    EXPECT_EQ(url->password, "secret");
    EXPECT_EQ(url->host, "velmora.example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/chatgpt/");
    EXPECT_EQ(url->query, "code=1");
    EXPECT_EQ(url->fragment, "top");

    auto mail = parseWebURL("mailto:help@velmora.example");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_EQ(mail->host, "");
    EXPECT_EQ(mail->path, "help@velmora.example");
    auto ipv6 = parseWebURL("https://[::1]:9000/");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host, "[::1]");
    EXPECT_EQ(ipv6->port, 9000);
}

TEST(WebURL, RefusesWhatIsNotAnAbsoluteURL) {
    for (const char* text : {"", "/chatgpt", "://host", "1https://host", "https://host:99999/", "https://host:8a/",
                             "https://ho st/", "https://host/\npath", "https://[::1/"}) {
        EXPECT_FALSE(parseWebURL(text)) << text;
    }
}

TEST(WebURL, ServiceOriginComparesSchemeHostAndPort) {
    const char* service = "https://velmora.example";
    struct Case {
        const char* url;
        bool same;
    } cases[] = {
        {"https://velmora.example/app", true},
        {"https://VELMORA.example:443/", true},
        {"https://velmora.example:8443/", false},
        {"http://velmora.example/", false},
        {"https://app.velmora.example/", false},
        {"https://velmora.example.evil/", false},
        {"about:blank", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isServiceHTTPSURL(c.url, service), c.same) << c.url;
    EXPECT_TRUE(isServiceHTTPSURL("https://127.0.0.1:9443/x", "https://127.0.0.1:9443"));
    EXPECT_FALSE(isServiceHTTPSURL("https://127.0.0.1:9444/x", "https://127.0.0.1:9443"));
}

}  // namespace
}  // namespace velmora
