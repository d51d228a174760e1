#include "platform/WebURL.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(WebURL, SplitsEveryPart) {
    auto url = parseWebURL("HTTPS://Velmora.Example:8443/chatgpt/?code=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_FALSE(url->user);
    EXPECT_FALSE(url->password);
    EXPECT_EQ(url->host, "velmora.example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/chatgpt/");
    EXPECT_EQ(url->query, "code=1");
    EXPECT_EQ(url->fragment, "top");

    auto share = parseWebURL("SFTP://me:secret@files.example:2222/home");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->scheme, "sftp");
    EXPECT_EQ(share->user, "me");
    EXPECT_EQ(share->password, "secret");
    EXPECT_EQ(share->host, "files.example");
    EXPECT_EQ(share->port, 2222);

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
                             "https://ho st/", "https://host/\npath", "https://[::1/",
                             // Where the web view and a plain split disagree on the host.
                             "https://evil.example\\@velmora.example/api/zovovud/session",
                             "https://evil.example\\.velmora.example/", "http://velmora.example\\path",
                             "https://me@velmora.example/", "https://me:secret@velmora.example/",
                             "http://evil.example:443@velmora.example/", "https://@velmora.example/"}) {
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
    EXPECT_FALSE(isServiceHTTPSURL("https://evil.example\\@velmora.example/", service));
    EXPECT_FALSE(isServiceHTTPSURL("https://evil.example@velmora.example/", service));
}

TEST(WebURL, OnlyWebMailAndTelephoneAddressesAreHandedToTheDesktop) {
    struct Case {
        const char* url;
        bool handedOn;
    } cases[] = {
        {"https://example.com/page", true}, {"HTTP://example.com/", true}, {"mailto:member@example.com", true},
        {"tel:+15551234567", true},         {"ghelp:gnome-terminal", false}, {"smb://server/share", false},
        {"sftp://me@server/home", false},   {"vscode://file/etc/passwd", false}, {"file:///etc/passwd", false},
        {"velmora-custom:open", false},     {"javascript:alert(1)", false},   {"data:text/html,hi", false},
        {"about:blank", false},             {"https:relative", false},        {"https://evil\\@example.com/", false},
        {"", false},                        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHandedToDesktop(c.url), c.handedOn) << c.url;
}

TEST(WebURL, AMailAddressIsHandedOnWithOnlyItsRecipientsSubjectAndBody) {
    struct Case {
        const char* url;
        std::optional<std::string> handed;
    } cases[] = {
        {"mailto:member@example.com", "mailto:member@example.com"},
        {"mailto:a@b.c?attach=/home/u/.velmora/credentials", "mailto:a@b.c"},
        {"mailto:a@b.c?subject=Hi&attach=%2Fetc%2Fpasswd&body=Line%0Aone&cc=d@e.f&bcc=x@y.z",
         "mailto:a@b.c?subject=Hi&body=Line%0Aone&cc=d@e.f"},
        {"MAILTO:a@b.c?To=x@y.z&SUBJECT=a=b", "mailto:a@b.c?to=x@y.z&subject=a=b"},
        {"mailto:?to=a@b.c&in-reply-to=%3Cid%3E&X-Mailer=evil", "mailto:?to=a@b.c"},
        {"mailto:a@b.c?attach&&subject=&Attachment=~/.ssh/id_ed25519#fragment", "mailto:a@b.c?subject="},
        {"mailto:a%40b.c,d@e.f", "mailto:a%40b.c,d@e.f"},
        {"mailto://x@evil.example/?attach=/etc/passwd", std::nullopt},
        {"https://example.com/page?attach=/etc/passwd", "https://example.com/page?attach=/etc/passwd"},
        {"tel:+15551234567", "tel:+15551234567"},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(urlHandedToDesktop(c.url), c.handed) << c.url;
}

}  // namespace
}  // namespace velmora
