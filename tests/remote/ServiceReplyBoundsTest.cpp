#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "integrations/AccessPass.hpp"
#include "remote/VelmoraRemotePairingAPI.hpp"
#include "remote/VelmoraRemoteRelay.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

// The real HTTP client, remembering how each request to the service ended.
class RecordingHttpClient final : public HttpClient {
public:
    RecordingHttpClient(HttpClient& real, std::string baseURL) : real_(real), baseURL_(std::move(baseURL)) {}
    HttpResponse send(const HttpRequest& request) override {
        HttpResponse response = real_.send(request);
        std::lock_guard lock(mutex_);
        outcomes_[request.url.substr(baseURL_.size())] = response.transportError;
        return response;
    }
    // The transport error of the last request to the path ("" when a reply
    // arrived), or none before it ended.
    std::optional<std::string> outcome(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = outcomes_.find(path);
        if (found == outcomes_.end()) return std::nullopt;
        return found->second;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        outcomes_.clear();
    }

private:
    HttpClient& real_;
    std::string baseURL_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> outcomes_;
};

// Every service reply this computer reads is small; one that runs on for
// 100 MB ends the request instead of filling memory. The reply is valid JSON
// with everything each caller looks for, so only the bound can refuse it.
TEST(ServiceReplyBounds, AReplyOfAHundredMegabytesEndsAsATransportFailure) {
    testing::TestPlatform t;
    const std::string oversized = R"({"access_token":"vlm_guest_big","signedIn":true,"url":"ws://127.0.0.1:9/relay",)"
                                  R"("ticket":"t","padding":")" + std::string(100 * 1024 * 1024, 'x') + "\"}";
    std::mutex mutex;
    std::string oversizedPath;
    testing::LoopbackHttpServer service{[&](const testing::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        if (request.path == oversizedPath) return testing::CannedResponse{200, oversized, {}, 0, false};
        return testing::CannedResponse{200, "{}", {}, 0, false};
    }};
    RecordingHttpClient http(t.http, service.baseURL());
    Platform platform{t.dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, http,
                      t.webSockets, t.platform.config};
    platform.config.serviceBaseURL = service.baseURL();
    AccessPassFacilities access{t.environment, t.commands, t.files, http, service.baseURL()};

    std::shared_ptr<VelmoraRemoteRelay> relay;
    auto startRelay = [&] {
        VelmoraRemoteRelay::Settings settings;
        settings.accessToken = "vlm_guest_abc";
        settings.apiBaseURL = service.baseURL() + "/api";
        settings.identity = {std::string(32, 'd'), std::string(87, 'B')};
        settings.localGatewayURL = "ws://127.0.0.1:9/api/ws";
        settings.jitter = [] { return 0.0; };
        relay = VelmoraRemoteRelay::create(platform, std::move(settings), nullptr);
        relay->start();
    };
    struct Case {
        std::string path;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"/api/cli/v1/usage", [&] { checkVelmoraAccessToken(access, "vlm_guest_abc"); }},
        {"/api/cli/v1/responses", [&] { resolveOrIssueSharedVelmoraAccessToken(access); }},
        {"/api/remote/account",
         [&] { VelmoraRemotePairingAPI::accountStatus(platform, "vlm_guest_abc", [](const auto&) {}); }},
        {"/api/remote/account",
         [&] { VelmoraRemotePairingAPI::signOut(platform, "vlm_guest_abc", std::string(32, 'd'), [](const auto&) {}); }},
        {"/api/remote/devices", startRelay},
        {"/api/remote/ticket", startRelay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        {
            std::lock_guard lock(mutex);
            oversizedPath = c.path;
        }
        http.forget();
        c.call();
        ASSERT_TRUE(testing::waitUntil([&] { return http.outcome(c.path).has_value(); }, 60));
        EXPECT_EQ(http.outcome(c.path), "The reply was longer than expected.");
        if (relay) relay->stop();
        relay.reset();
    }
}

}  // namespace
}  // namespace velmora
