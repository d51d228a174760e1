#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/ProxySettings.hpp"
#include "platform/linux/BeastWebSocket.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/DesktopProxyResolver.hpp"
#include "platform/linux/ProxyTunnelProbe.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackWebSocketServer.hpp"
#include "support/TempHome.hpp"
#include "support/TestProxy.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;
using testing::TestProxy;

// Names that resolve nowhere: only the test's proxy reaches them.
constexpr const char* kRelayHost = "relay.velmora.test";
constexpr const char* kServiceHost = "service.velmora.test";

std::shared_ptr<const ProxyResolver> resolverWith(std::map<std::string, std::string> variables) {
    return std::make_shared<SettingsProxyResolver>(
        [variables](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        nullptr);
}

// What one WebSocket connection saw, waited on with a deadline.
struct Outcome {
    std::mutex mutex;
    bool opened = false;
    std::vector<std::string> messages;
    std::optional<WebSocketClosure> closure;

    WebSocketEvents events() {
        WebSocketEvents e;
        e.onOpen = [this] {
            std::lock_guard lock(mutex);
            opened = true;
        };
        e.onMessage = [this](const std::string& data, bool) {
            std::lock_guard lock(mutex);
            messages.push_back(data);
        };
        e.onClose = [this](const WebSocketClosure& c) {
            std::lock_guard lock(mutex);
            closure = c;
        };
        return e;
    }
    bool echoed(const std::string& text) {
        return testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return std::find(messages.begin(), messages.end(), text) != messages.end();
        }, 30);
    }
    std::string closedWith() {
        testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return closure.has_value();
        }, 30);
        std::lock_guard lock(mutex);
        return closure ? closure->error : "(still open)";
    }
};

// A loopback port nothing listens on.
int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Relay {
    testing::SelfSignedCertificate certificate{std::string("DNS:secure.") + kRelayHost};
    testing::LoopbackWebSocketServer server;
    testing::TlsFront front{certificate, server.port()};
    std::string authorityFile;

    explicit Relay(const std::string& folder) : authorityFile(folder + "/authority.pem") {
        testing::writeFile(authorityFile, certificate.certificatePEM());
    }
};

TEST(ProxiedWebSocket, OpensThroughATunnelAndChecksTheRelaysOwnName) {
    testing::TempDirectory folder;
    Relay relay(folder.path());
    TestProxy proxy({{kRelayHost, relay.server.port()}, {std::string("secure.") + kRelayHost, relay.front.port()}},
                    TestProxy::Credentials{"member", "s3cr:t"});
    auto proxies = resolverWith({{"HTTPS_PROXY", proxy.url("member:s3cr%3At")}, {"http_proxy", proxy.url("member:s3cr%3At")}});

    // ws: a tunnel, then the upgrade to the relay's own host.
    BeastWebSocketConnector plain(proxies);
    Outcome open;
    auto connection = plain.connect({std::string("ws://") + kRelayHost + ":1/relay?ticket=t"}, open.events());
    connection->sendText("hello");
    ASSERT_TRUE(open.echoed("hello")) << open.closedWith();
    ASSERT_EQ(relay.server.upgrades().size(), 1u);
    EXPECT_EQ(relay.server.upgrades()[0].target, "/relay?ticket=t");
    EXPECT_EQ(relay.server.upgrades()[0].headers["host"], std::string(kRelayHost) + ":1");
    EXPECT_EQ(relay.server.upgrades()[0].headers.count("proxy-authorization"), 0u);
    connection->close(1000, "done");

    // wss: TLS inside the tunnel, trusted through the extra authority only.
    const std::string secureURL = std::string("wss://secure.") + kRelayHost + "/relay";
    BeastWebSocketConnector trusting(proxies, ExtraTrust{relay.authorityFile, ""});
    Outcome secure;
    auto secured = trusting.connect({secureURL}, secure.events());
    secured->sendText("over tls");
    EXPECT_TRUE(secure.echoed("over tls")) << secure.closedWith();
    secured->close(1000, "done");

    // Without the extra authority the same certificate is refused.
    BeastWebSocketConnector untrusting(proxies);
    Outcome refused;
    auto unverified = untrusting.connect({secureURL}, refused.events());
    EXPECT_EQ(refused.closedWith().rfind("The certificate of secure.relay.velmora.test is not trusted (", 0), 0u)
        << refused.closedWith();

    auto passages = proxy.passages();
    ASSERT_GE(passages.size(), 3u);
    EXPECT_EQ(passages[0].method + " " + passages[0].target, "CONNECT relay.velmora.test:1");
    EXPECT_EQ(passages[1].method + " " + passages[1].target, "CONNECT secure.relay.velmora.test:443");
}

struct RefusalCase {
    const char* what;
    std::string proxyAddress;  // "{}" stands for the test proxy's 127.0.0.1:PORT
    const char* url;
    std::string expected;      // the start of the closing error
};

TEST(ProxiedConnections, SayWhichProxyRefusedOrCouldNotBeReached) {
    testing::LoopbackHttpServer live([](const testing::RecordedRequest&) { return CannedResponse{}; });
    TestProxy proxy({{kServiceHost, live.port()}}, TestProxy::Credentials{"member", "right"});
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    int closedPort = unusedPort();
    const RefusalCase cases[] = {
        {"no credentials", "http://" + at, "ws://service.velmora.test/x",
         "The proxy http://" + at + " refused the connection to service.velmora.test:80 (HTTP 407): it asks for"},
        {"wrong password", "http://member:wrong@" + at, "wss://service.velmora.test/x",
         "The proxy http://" + at + " refused the connection to service.velmora.test:443 (HTTP 407): it did not accept"},
        {"a host it cannot reach", "http://member:right@" + at, "ws://elsewhere.velmora.test/",
         "The proxy http://" + at + " refused the connection to elsewhere.velmora.test:80 (HTTP 502)."},
        {"not an http proxy", "socks5://" + at, "ws://service.velmora.test/",
         "The proxy socks5://" + at + " cannot carry this connection"},
    };
    for (const auto& c : cases) {
        BeastWebSocketConnector connector(resolverWith({{"ALL_PROXY", c.proxyAddress}}));
        Outcome outcome;
        auto connection = connector.connect({c.url}, outcome.events());
        std::string error = outcome.closedWith();
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.what << ": " << error;
        EXPECT_EQ(error.find("wrong"), std::string::npos) << c.what;
        EXPECT_EQ(error.find("right"), std::string::npos) << c.what;
    }

    std::string gone = "http://member:right@127.0.0.1:" + std::to_string(closedPort);
    BeastWebSocketConnector connector(resolverWith({{"ALL_PROXY", gone}}));
    Outcome outcome;
    auto connection = connector.connect({"ws://service.velmora.test/"}, outcome.events());
    EXPECT_EQ(outcome.closedWith().rfind("The proxy http://127.0.0.1:" + std::to_string(closedPort) + " could not be reached (", 0), 0u)
        << outcome.closedWith();

    // The same decisions for HTTP calls, and the doctor's probe.
    CurlHttpClient refusedHttp(resolverWith({{"http_proxy", "http://member:wrong@" + at}}));
    HttpRequest request;
    request.url = "http://service.velmora.test/api/cli/v1/usage";
    auto response = refusedHttp.send(request);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.transportError.rfind("The proxy http://" + at + " refused the connection to service.velmora.test:80 (HTTP 407)", 0), 0u)
        << response.transportError;
    CurlHttpClient tunnelRefused(resolverWith({{"https_proxy", "http://" + at}}));
    request.url = "https://service.velmora.test/api/cli/v1/usage";
    response = tunnelRefused.send(request);
    EXPECT_EQ(response.transportError.rfind("The proxy http://" + at + " refused the connection to service.velmora.test:443 (HTTP 407)", 0), 0u)
        << response.transportError;
    CurlHttpClient unreachable(resolverWith({{"https_proxy", gone}}));
    response = unreachable.send(request);
    EXPECT_EQ(response.transportError.rfind("The proxy http://127.0.0.1:" + std::to_string(closedPort) + " could not be reached (", 0), 0u)
        << response.transportError;

    auto server = parseProxyAddress("http://member:right@" + at);
    EXPECT_EQ(probeProxyTunnel(*server, kServiceHost, 443, 10), "");
    server->password = "wrong";
    EXPECT_EQ(probeProxyTunnel(*server, kServiceHost, 443, 10).rfind("The proxy http://" + at + " refused", 0), 0u);
}

TEST(ProxiedHttp, GoesThroughTheProxyUnlessLoopbackOrNoProxy) {
    testing::TempDirectory folder;
    testing::LoopbackHttpServer service([](const testing::RecordedRequest&) { return CannedResponse{200, "{\"ok\":1}"}; });
    testing::SelfSignedCertificate certificate{std::string("DNS:") + kServiceHost};
    testing::TlsFront front(certificate, service.port());
    testing::writeFile(folder.path() + "/authority.pem", certificate.certificatePEM());
    TestProxy proxy({{kServiceHost, service.port()}});
    // The certificate names service.velmora.test; for https the name leads to the TLS front.
    TestProxy secureProxy({{kServiceHost, front.port()}});

    CurlHttpClient http(resolverWith({{"http_proxy", proxy.url()}, {"NO_PROXY", "example.invalid"}}));
    HttpRequest request;
    request.url = std::string("http://") + kServiceHost + ":8080/api/remote/ticket?x=1";
    auto response = http.send(request);
    EXPECT_EQ(response.status, 200) << response.transportError;
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api/remote/ticket?x=1");
    EXPECT_EQ(service.requests()[0].headers["host"], std::string(kServiceHost) + ":8080");

    // Loopback goes directly whatever the variables say.
    request.url = service.baseURL() + "/direct";
    EXPECT_EQ(http.send(request).status, 200);
    EXPECT_EQ(proxy.passages().size(), 1u);

    // https in a tunnel, trusted only with the extra authority.
    CurlHttpClient trusting(resolverWith({{"HTTPS_PROXY", secureProxy.url()}}), ExtraTrust{folder.path() + "/authority.pem", ""});
    request.url = std::string("https://") + kServiceHost + "/api/cli/v1/usage";
    response = trusting.send(request);
    EXPECT_EQ(response.status, 200) << response.transportError;
    CurlHttpClient untrusting(resolverWith({{"HTTPS_PROXY", secureProxy.url()}}));
    response = untrusting.send(request);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.transportError.rfind(std::string("The certificate of ") + kServiceHost + " is not trusted (", 0), 0u)
        << response.transportError;
    ASSERT_EQ(secureProxy.passages().size(), 2u);
    EXPECT_EQ(secureProxy.passages()[0].target, std::string(kServiceHost) + ":443");

    // NO_PROXY naming the host: nothing reaches the proxy (and the name resolves nowhere).
    CurlHttpClient bypassing(resolverWith({{"http_proxy", proxy.url()}, {"no_proxy", ".velmora.test"}}));
    request.url = std::string("http://") + kServiceHost + "/x";
    EXPECT_EQ(bypassing.send(request).status, 0);
    EXPECT_EQ(proxy.passages().size(), 1u);
}

// GNOME's manual proxy settings as GIO's resolver reads them (here from
// GSettings' key file rather than dconf, so no session bus is needed).
TEST(DesktopProxySettings, GnomeManualSettingsReachTheDecision) {
    testing::TempDirectory folder;
    testing::writeFile(folder.path() + "/glib-2.0/settings/keyfile",
                       "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp.example']\n"
                       "[system/proxy/https]\nhost='corp-proxy.example'\nport=3129\n");
    const std::map<std::string, const char*> settings = {
        {"GSETTINGS_BACKEND", "keyfile"},
        {"XDG_CONFIG_HOME", nullptr},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"GIO_USE_PROXY_RESOLVER", "gnome"}};
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : settings) {
        const char* before = ::getenv(name.c_str());
        saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv(name.c_str(), value ? value : folder.path().c_str(), 1);
    }
    EXPECT_EQ(desktopProxyLookup("https://api.velmora.test:443/"), std::vector<std::string>{"http://corp-proxy.example:3129"});
    EXPECT_EQ(desktopProxyLookup("https://build.corp.example/"), std::vector<std::string>{"direct://"});

    SettingsProxyResolver resolver([](const std::string&) { return std::optional<std::string>(); }, desktopProxyLookup);
    auto decision = resolver.proxyFor("wss://relay.velmora.test/relay");
    ASSERT_TRUE(decision.proxy);
    EXPECT_EQ(decision.proxy->display(), "http://corp-proxy.example:3129");
    EXPECT_EQ(decision.source, "desktop settings");
    EXPECT_FALSE(resolver.proxyFor("ws://127.0.0.1:9000/").proxy);
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

}  // namespace
}  // namespace velmora
