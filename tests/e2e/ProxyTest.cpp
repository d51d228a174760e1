#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/HostingFixture.hpp"
#include "platform/Base64.hpp"
#include "support/TestProxy.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::CollectedProcess;
using testing::kOnline;
using testing::TestProxy;

// A name no resolver knows: the program reaches the service only through
// the test's proxy, which maps it to the devservice (or a TLS front of it).
constexpr const char* kServiceHost = "service.velmora.test";
const TestProxy::Credentials kMember{"member", "p@ss w:rd/1"};
constexpr const char* kEncodedMember = "member:p%40ss%20w%3Ard%2F1";

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Every file under `folder` that holds `needle`.
std::vector<std::string> filesHolding(const std::string& folder, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file()) continue;
        if (testing::readFile(entry.path().string()).find(needle) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

std::string environOf(pid_t pid) {
    std::string text = testing::readFile("/proc/" + std::to_string(pid) + "/environ");
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

// A member's home, the devservice, and a proxy in front of it; the program
// is told the service's unresolvable name.
struct BehindAProxy : ::testing::Test {
    EnvironmentMap environment(const std::string& serviceURL, const EnvironmentMap& proxyVariables) const {
        EnvironmentMap all{{"HOME", home.path()},
                           {"PATH", "/usr/bin:/bin"},
                           {"LANG", "C.UTF-8"},
                           {"VELMORA_SERVICE_URL", serviceURL},
                           {"FAKE_PALLAS_PID_FILE", home.path() + "/pallas.pid"}};
        for (const auto& [name, value] : proxyVariables) all[name] = value;
        return all;
    }
    std::unique_ptr<CollectedProcess> launch(const std::string& serviceURL, const EnvironmentMap& proxyVariables) const {
        return std::make_unique<CollectedProcess>(VELMORA_EXECUTABLE, std::vector<std::string>{"--headless"},
                                                  environment(serviceURL, proxyVariables));
    }
    // The credential helper's output once it ended (the test fails after a minute).
    std::string credentialHelper(const std::string& serviceURL, const EnvironmentMap& proxyVariables) const {
        auto variables = environment(serviceURL, proxyVariables);
        variables["CLAUDE_HELPER_CONTEXT"] = "proxy";
        CollectedProcess helper(VELMORA_EXECUTABLE, {}, variables);
        EXPECT_TRUE(helper.child->waitForExit(std::chrono::seconds(60)).has_value()) << helper.errors();
        return helper.output();
    }
    std::string statusDetail() const {
        json status = json::parse(testing::readFile(home.support("bar-remote-status.json")), nullptr, false);
        return status.is_object() ? status.value("detail", "") : "";
    }
    std::string plainServiceURL() const { return std::string("http://") + kServiceHost + ":" + std::to_string(portOf(service.url)); }

    testing::MemberHome home;
    testing::Devservice service;
};

struct ProxyCase {
    const char* name;
    bool secure;            // https and wss, through a TLS front with the test's own authority
    bool withCredentials;
    std::vector<std::string> variables;  // each set to the proxy's address
};

class ComesOnlineBehindAProxy : public BehindAProxy, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ComesOnlineBehindAProxy, AnswersThePhoneAndTheCredentialHelper) {
    const ProxyCase& c = GetParam();
    // For https the devservice sends the computer to a wss relay of the same name.
    std::optional<testing::Devservice> secureService;
    std::optional<testing::SelfSignedCertificate> authority;
    std::optional<testing::TlsFront> front;
    testing::Devservice* reached = &service;
    std::string serviceURL = plainServiceURL();
    int routePort = portOf(service.url);
    EnvironmentMap variables;
    if (c.secure) {
        secureService.emplace(std::vector<std::string>{},
                              std::vector<std::string>{"--relay-base", std::string("wss://") + kServiceHost});
        reached = &*secureService;
        authority.emplace(std::string("DNS:") + kServiceHost);
        front.emplace(*authority, portOf(secureService->url));
        routePort = front->port();
        serviceURL = std::string("https://") + kServiceHost;
        testing::writeFile(home.path() + "/test-authority.pem", authority->certificatePEM());
        variables["SSL_CERT_FILE"] = home.path() + "/test-authority.pem";
    }
    std::optional<TestProxy::Credentials> credentials;
    if (c.withCredentials) credentials = kMember;
    TestProxy proxy({{kServiceHost, routePort}}, credentials);
    std::string proxyAddress = proxy.url(c.withCredentials ? kEncodedMember : "");
    for (const auto& name : c.variables) variables[name] = proxyAddress;

    auto app = launch(serviceURL, variables);
    ASSERT_TRUE(app->waitForLine(kOnline)) << app->output() << app->errors();
    json reply = reached->request("codex", 7, "device.codex.status", json::object());
    EXPECT_EQ(reply["id"], 7) << reply.dump();
    EXPECT_TRUE(reply.contains("result")) << reply.dump();

    std::string printed = credentialHelper(serviceURL, variables);
    EXPECT_EQ(printed, "vlm_guest_e2e0123456789\n");

    // Every call went through the proxy: the service calls (a CONNECT
    // tunnel for https, absolute-form requests for http), the relay in a
    // tunnel, and the pass check of the credential helper.
    std::vector<std::string> seen;
    for (const auto& passage : proxy.passages()) {
        EXPECT_NE(passage.status, 407) << passage.method << " " << passage.target;
        seen.push_back(passage.method + " " + passage.target);
    }
    auto sawPrefix = [&](const std::string& prefix) {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    std::string origin = std::string(kServiceHost) + ":" + (c.secure ? "443" : std::to_string(portOf(service.url)));
    EXPECT_TRUE(sawPrefix("CONNECT " + origin)) << ::testing::PrintToString(seen);
    if (!c.secure) {
        EXPECT_TRUE(sawPrefix("POST http://" + origin + "/api/remote/devices")) << ::testing::PrintToString(seen);
        EXPECT_TRUE(sawPrefix("GET http://" + origin + "/api/cli/v1/usage")) << ::testing::PrintToString(seen);
    }

    // The runtime inherited the member's proxy variables as they are; no
    // argv and no file holds the password.
    pid_t pallas = std::stoi(testing::readFile(home.path() + "/pallas.pid"));
    std::string pallasEnvironment = environOf(pallas);
    for (const auto& name : c.variables) {
        EXPECT_NE(pallasEnvironment.find(name + "=" + proxyAddress + "\n"), std::string::npos) << name;
    }
    app.reset();
    if (c.withCredentials) {
        for (const std::string& secret : {kMember.password, std::string("p%40ss%20w%3Ard%2F1"),
                                          base64Encode(kMember.user + ":" + kMember.password)}) {
            EXPECT_EQ(filesHolding(home.path(), secret), std::vector<std::string>{}) << secret;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ComesOnlineBehindAProxy,
    ::testing::Values(ProxyCase{"UpperCaseWithAPassword", true, true, {"HTTPS_PROXY"}},
                      ProxyCase{"LowerCase", false, false, {"http_proxy", "https_proxy"}},
                      ProxyCase{"AllProxyAlone", false, false, {"ALL_PROXY"}}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST_F(BehindAProxy, NoProxyNamingTheServiceSendsNothingToTheProxy) {
    TestProxy proxy({{kServiceHost, portOf(service.url)}});
    auto app = launch(plainServiceURL(), {{"ALL_PROXY", proxy.url()}, {"NO_PROXY", "localhost,.velmora.test"}});
    // Directly, the name resolves nowhere: the program stays offline.
    ASSERT_TRUE(testing::waitUntil([&] { return app->output().find("remote: offline: ") != std::string::npos; }, 60))
        << app->output() << app->errors();
    EXPECT_EQ(app->output().find("proxy"), std::string::npos) << app->output();
    EXPECT_TRUE(proxy.passages().empty());
}

TEST_F(BehindAProxy, AWrongPasswordLeavesItOfflineWithAStatusNamingTheProxy) {
    TestProxy proxy({{kServiceHost, portOf(service.url)}}, kMember);
    std::string wrong = "member:not%20it";
    auto app = launch(plainServiceURL(), {{"http_proxy", proxy.url(wrong)}});
    std::string expected = "The proxy " + proxy.url() + " refused the connection to " + kServiceHost + ":" +
                           std::to_string(portOf(service.url)) + " (HTTP 407)";
    ASSERT_TRUE(testing::waitUntil([&] { return statusDetail().find(expected) != std::string::npos; }, 60))
        << statusDetail() << "\n" << app->output() << app->errors();
    EXPECT_FALSE(app->seen(kOnline));
    EXPECT_TRUE(testing::readFile(home.support("bar-remote-status.json")).find("not it") == std::string::npos);
    EXPECT_EQ(app->output().find("not%20it"), std::string::npos);
    EXPECT_EQ(app->output().find("not it"), std::string::npos);
    EXPECT_EQ(service.state()["registrations"].size(), 0u);
}

}  // namespace
}  // namespace velmora
