#include <gtest/gtest.h>

#include <map>

#include "platform/ProxySettings.hpp"

namespace velmora {
namespace {

using Variables = std::map<std::string, std::string>;

EnvironmentLookup lookupIn(const Variables& variables) {
    return [variables](const std::string& name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// "direct", or the proxy's display form followed by its source.
std::string decided(const ProxyDecision& decision) {
    if (!decision.error.empty()) return "error: " + decision.error;
    return (decision.proxy ? decision.proxy->display() : std::string("direct")) + " by " + decision.source;
}

struct DecisionCase {
    const char* what;
    Variables variables;
    const char* url;
    const char* expected;
};

TEST(ProxyDecision, FollowsTheVariablesAsCurlReadsThem) {
    const DecisionCase cases[] = {
        {"https from HTTPS_PROXY", {{"HTTPS_PROXY", "http://proxy.example:3128"}}, "https://api.example.com/x",
         "http://proxy.example:3128 by HTTPS_PROXY"},
        {"wss counts as https", {{"HTTPS_PROXY", "proxy.example:3128"}}, "wss://relay.example.com/relay",
         "http://proxy.example:3128 by HTTPS_PROXY"},
        {"lower case first", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}}, "https://a.example",
         "http://low:1 by https_proxy"},
        {"http reads only http_proxy", {{"HTTP_PROXY", "http://up:2"}}, "http://a.example", "direct by no proxy variable for http"},
        {"http_proxy for http and ws", {{"http_proxy", "http://low:1"}}, "ws://a.example/", "http://low:1 by http_proxy"},
        {"https ignores http_proxy", {{"http_proxy", "http://low:1"}}, "https://a.example", "direct by no proxy variable for https"},
        {"ALL_PROXY alone", {{"ALL_PROXY", "http://all:8080"}}, "https://a.example", "http://all:8080 by ALL_PROXY"},
        {"all_proxy before ALL_PROXY", {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://b:2"}}, "http://a.example",
         "http://a:1 by all_proxy"},
        {"scheme-specific before all", {{"ALL_PROXY", "http://all:1"}, {"https_proxy", "http://s:2"}}, "https://a.example",
         "http://s:2 by https_proxy"},
        {"an empty value is unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}}, "https://a.example",
         "http://up:2 by HTTPS_PROXY"},
        {"default port 1080", {{"HTTPS_PROXY", "proxy.example"}}, "https://a.example", "http://proxy.example:1080 by HTTPS_PROXY"},
        {"https proxy default 443", {{"HTTPS_PROXY", "https://proxy.example"}}, "https://a.example",
         "https://proxy.example:443 by HTTPS_PROXY"},
        {"NO_PROXY suffix", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com",
         "direct by NO_PROXY"},
        {"NO_PROXY leading dot", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com",
         "direct by NO_PROXY"},
        {"NO_PROXY is no substring match", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}}, "https://example.com",
         "http://p:1 by HTTPS_PROXY"},
        {"no_proxy before NO_PROXY", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
         "https://example.com", "http://p:1 by HTTPS_PROXY"},
        {"NO_PROXY star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://example.com", "direct by NO_PROXY"},
        {"NO_PROXY address", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.org, 10.1.2.3"}}, "https://10.1.2.3:8443/",
         "direct by NO_PROXY"},
        {"NO_PROXY CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.org 192.168.0.0/16"}}, "https://192.168.40.2/",
         "direct by NO_PROXY"},
        {"outside the CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.0.0/16"}}, "https://192.169.0.1/",
         "http://p:1 by HTTPS_PROXY"},
        {"NO_PROXY IPv6 CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::1]:8443/",
         "direct by NO_PROXY"},
        {"a malformed proxy fails", {{"HTTPS_PROXY", "http://p:99999"}}, "https://a.example",
         "error: The proxy address in HTTPS_PROXY is not valid."},
        {"loopback name", {{"ALL_PROXY", "http://p:1"}}, "http://localhost:8080/", "direct by loopback"},
        {"loopback range", {{"ALL_PROXY", "http://p:1"}}, "ws://127.8.0.1:9000/gateway", "direct by loopback"},
        {"loopback IPv6", {{"ALL_PROXY", "http://p:1"}}, "ws://[::1]:9000/", "direct by loopback"},
        {"no variables", {}, "https://a.example", "direct by no proxy settings"},
    };
    for (const auto& c : cases) {
        SettingsProxyResolver resolver(lookupIn(c.variables), nullptr);
        EXPECT_EQ(decided(resolver.proxyFor(c.url)), c.expected) << c.what;
    }
}

TEST(ProxyDecision, AsksTheDesktopOnlyWithoutVariablesAndNeverForLoopback) {
    std::vector<std::string> asked;
    std::vector<std::string> answer;
    auto desktop = [&](const std::string& url) {
        asked.push_back(url);
        return answer;
    };
    SettingsProxyResolver withoutVariables(lookupIn({}), desktop);

    answer = {"http://user:p%40ss@corp-proxy:8080"};
    auto decision = withoutVariables.proxyFor("wss://relay.example.com/relay?ticket=x");
    ASSERT_TRUE(decision.proxy);
    EXPECT_EQ(decided(decision), "http://corp-proxy:8080 by desktop settings");
    EXPECT_EQ(decision.proxy->user, "user");
    EXPECT_EQ(decision.proxy->password, "p@ss");
    EXPECT_EQ(asked, std::vector<std::string>{"https://relay.example.com:443/"});

    answer = {"socks5://bad:99999999", "direct://"};
    EXPECT_EQ(decided(withoutVariables.proxyFor("https://a.example")), "direct by desktop settings");
    answer = {"direct://", "http://never:1"};
    EXPECT_EQ(decided(withoutVariables.proxyFor("https://a.example")), "direct by desktop settings");

    asked.clear();
    EXPECT_EQ(decided(withoutVariables.proxyFor("ws://127.0.0.1:4000/")), "direct by loopback");
    EXPECT_TRUE(asked.empty());

    SettingsProxyResolver withVariables(lookupIn({{"NO_PROXY", "internal"}}), desktop);
    EXPECT_EQ(decided(withVariables.proxyFor("https://a.example")), "direct by no proxy variable for https");
    EXPECT_TRUE(asked.empty());
}

TEST(ProxyAddress, CredentialsAreDecodedAndNeverShown) {
    auto proxy = parseProxyAddress("http://me%3Aself:s%20e%2Fcret@[fd00::5]:3128/");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->user, "me:self");
    EXPECT_EQ(proxy->password, "s e/cret");
    EXPECT_EQ(proxy->host, "fd00::5");
    EXPECT_EQ(proxy->display(), "http://[fd00::5]:3128");
    EXPECT_EQ(proxy->url(), "http://me%3Aself:s%20e%2Fcret@[fd00::5]:3128");
    EXPECT_EQ(connectRequest(*proxy, "relay.example.com", 443),
              "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
              "Proxy-Authorization: Basic bWU6c2VsZjpzIGUvY3JldA==\r\nUser-Agent: Velmora Zovovud\r\n\r\n");
    std::string refused = proxyRefusedText(*proxy, "relay.example.com:443", 407);
    EXPECT_EQ(refused.find("s e/cret"), std::string::npos);
    EXPECT_NE(refused.find("The proxy http://[fd00::5]:3128 refused"), std::string::npos) << refused;

    for (const char* bad : {"", "ftp://p:1", "http://p:0", "http://p:x", "http://u:%zz@p:1", "http://[::1:1",
                            "http://p q:1", "http://:80"}) {
        EXPECT_FALSE(parseProxyAddress(bad)) << bad;
    }
}

TEST(ProxyConnectReply, ReadsTheStatusOnceTheHeadersEnd) {
    EXPECT_FALSE(parseConnectReply("HTTP/1.1 200 Connection established\r\n"));
    auto ok = parseConnectReply("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->length, 47u);
    auto refused = parseConnectReply("HTTP/1.0 407 Proxy Authentication Required\r\n\r\nbody");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 407);
    auto garbage = parseConnectReply("SSH-2.0-OpenSSH\r\n\r\n");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 0);
    auto endless = parseConnectReply(std::string(kMaxConnectReplyBytes, 'a'));
    ASSERT_TRUE(endless);
    EXPECT_EQ(endless->status, 0);
}

}  // namespace
}  // namespace velmora
