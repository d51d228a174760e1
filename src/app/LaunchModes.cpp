#include "app/LaunchModes.hpp"

#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "integrations/AccessPass.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Clock.hpp"
#include "platform/Config.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/DesktopProxyResolver.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "platform/linux/LoginShellCommandRunner.hpp"
#include "platform/linux/SecretServiceReach.hpp"

namespace velmora {
namespace {

// Sets up curl (and with it the TLS library) only when a request is made:
// the credential helper's test-token path makes none and must start fast.
class OnDemandHttpClient final : public HttpClient {
public:
    explicit OnDemandHttpClient(const Environment& environment) : environment_(environment) {}
    ~OnDemandHttpClient() override {
        if (loader_.joinable()) loader_.join();
    }
    // Opens libcurl on a thread of its own while the caller goes on (the
    // look-up's child processes run meanwhile); the first request waits for it.
    void loadInBackground() {
        if (loader_.joinable()) return;
        try {
            loader_ = std::thread([] { CurlHttpClient::load(); });
        } catch (const std::system_error&) {
            // No thread to spare: the first request opens it.
        }
    }
    HttpResponse send(const HttpRequest& request) override {
        if (!client_) {
            client_ = std::make_unique<CurlHttpClient>(makeProxyResolver(environment_),
                                                       ExtraTrust::fromEnvironment(environment_));
        }
        return client_->send(request);
    }

private:
    const Environment& environment_;
    std::thread loader_;
    std::unique_ptr<CurlHttpClient> client_;
};

// The facilities both modes use; no queues, no main loop.
struct CommandLineFacilities {
    explicit CommandLineFacilities(Environment& environment)
        : environment(environment), commands(processes, environment, loginShellPath()), http(environment) {}

    AccessPassFacilities accessPass() {
        AccessPassFacilities facilities{environment, commands, files, http,
                                        Config::fromEnvironment(environment).serviceBaseURL};
        // Without a session bus secret-tool fails anyway: not starting it
        // saves a process start on every run of the credential helper.
        facilities.secretServiceUnreachable = secretToolCannotReachASecretService(environment);
        return facilities;
    }

    Environment& environment;
    LinuxProcesses processes;
    LinuxFileSystem files;
    LoginShellCommandRunner commands;
    OnDemandHttpClient http;
};

}  // namespace

std::optional<LaunchMode> commandLineLaunchMode(const Environment& environment) {
    if (environment.get("VELMORA_ROUTER_TEST_ACTION")) return LaunchMode::routerTest;
    if (environment.get("CLAUDE_HELPER_CONTEXT")) return LaunchMode::credentialHelper;
    return std::nullopt;
}

int runRouterTestMode(Environment& environment) {
    CommandLineFacilities facilities(environment);
    LinuxApplications applications(facilities.processes, environment);
    SystemClock clock;
    ClaudeZovovudRouter router({facilities.accessPass(), applications, clock});
    std::string action = environment.get("VELMORA_ROUTER_TEST_ACTION").value_or("");
    try {
        if (action == "on") router.turnOn();
        if (action == "off") router.turnOff();
        std::cout << router.state().caseName() << '\n' << std::flush;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n' << std::flush;
        return 1;
    }
    return 0;
}

int runCredentialHelperMode(Environment& environment) {
    CommandLineFacilities facilities(environment);
    // Every way but the test token's checks or issues a pass with a request.
    if (!environment.get("VELMORA_ROUTER_TEST_TOKEN")) facilities.http.loadInBackground();
    auto pass = resolveOrIssueSharedVelmoraAccessToken(facilities.accessPass());
    if (!pass) {
        std::cerr << "Velmora Zovovud could not resolve an access pass.\n" << std::flush;
        return 1;
    }
    std::cout << *pass << '\n' << std::flush;
    return std::cout ? 0 : 1;
}

}  // namespace velmora
