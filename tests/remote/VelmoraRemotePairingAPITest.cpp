#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "remote/VelmoraRemotePairingAPI.hpp"
#include "support/HeldPort.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::TestPlatform;

// What a completion saw: its results, and whether it ran on the main thread.
template <typename Result>
struct Completions {
    std::mutex mutex;
    std::vector<Result> results;
    std::atomic<bool> allOnMain{true};

    std::function<void(const Result&)> handler(Queue& main) {
        return [this, &main](const Result& result) {
            if (!main.isCurrent()) allOnMain = false;
            std::lock_guard lock(mutex);
            results.push_back(result);
        };
    }
    // Waits for the first result, then lets the main loop run once more so a
    // second completion would show.
    Result first(TestPlatform& t) {
        EXPECT_TRUE(testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return !results.empty();
        }));
        t.onMain([] {});
        std::lock_guard lock(mutex);
        EXPECT_EQ(results.size(), 1u);
        EXPECT_TRUE(allOnMain);
        return results.at(0);
    }
};

CannedResponse reply(int status, std::string body) {
    CannedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

using StatusResult = VelmoraRemotePairingAPI::AccountStatusResult;
using SignOutResult = std::optional<Error>;

TEST(VelmoraRemotePairingAPI, AccountStatusSendsTheAccessPassAndReadsTheReply) {
    TestPlatform t;
    struct Case {
        const char* name;
        CannedResponse reply;
        StatusResult expected;
    };
    const std::string fallback = "Velmora could not check this Velmora Zovovud account.";
    const Case cases[] = {
        {"signed in", reply(200, R"({"signedIn": true, "username": " \n ana \t"})"), BarRemoteAccountStatus{true, "ana"}},
        {"blank user name", reply(200, R"({"signedIn": false, "username": "   "})"), BarRemoteAccountStatus{false, {}}},
        {"no user name", reply(200, R"({"signedIn": true})"), BarRemoteAccountStatus{true, {}}},
        {"signedIn missing", reply(200, R"({"username": "ana"})"), Error("VelmoraBarRemotePairing", 200, fallback)},
        {"401 with error", reply(401, R"({"error": "This access pass was revoked."})"),
         Error("VelmoraBarRemotePairing", 401, "This access pass was revoked.")},
        {"500 with HTML", reply(500, "<html>oops</html>"), Error("VelmoraBarRemotePairing", 500, fallback)},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const testing::RecordedRequest&) { return c.reply; });
        t.platform.config.serviceBaseURL = server.baseURL();
        Completions<StatusResult> completions;
        VelmoraRemotePairingAPI::accountStatus(t.platform, "vlm_guest_pass", completions.handler(t.dispatch.main()));
        EXPECT_EQ(completions.first(t), c.expected) << c.name;

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/remote/account");
        EXPECT_EQ(requests[0].headers["authorization"], "Bearer vlm_guest_pass");
        EXPECT_EQ(requests[0].headers["x-velmora-zovovud-access"], "vlm_guest_pass");
        EXPECT_EQ(requests[0].headers["content-type"], "application/json");
        EXPECT_EQ(nlohmann::json::parse(requests[0].body),
                  (nlohmann::json{{"action", "status"}, {"zovovudAccess", "vlm_guest_pass"}}));
    }
}

TEST(VelmoraRemotePairingAPI, SignOutSucceedsOnAnyTwoHundredAndReportsTheServiceError) {
    TestPlatform t;
    const std::pair<CannedResponse, SignOutResult> cases[] = {
        {reply(204, ""), std::nullopt},
        {reply(200, "not read"), std::nullopt},
        {reply(403, R"({"error": "Not yours."})"), Error("VelmoraBarRemotePairing", 403, "Not yours.")},
        {reply(502, R"({"error": 5})"), Error("VelmoraBarRemotePairing", 502, "Velmora Zovovud could not sign out.")},
    };
    for (const auto& [canned, expected] : cases) {
        LoopbackHttpServer server([&](const testing::RecordedRequest&) { return canned; });
        t.platform.config.serviceBaseURL = server.baseURL();
        Completions<SignOutResult> completions;
        VelmoraRemotePairingAPI::signOut(t.platform, "vlm_guest_pass", "device-1", completions.handler(t.dispatch.main()));
        EXPECT_EQ(completions.first(t), expected) << canned.status;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "DELETE");
        EXPECT_EQ(nlohmann::json::parse(requests[0].body),
                  (nlohmann::json{{"deviceId", "device-1"}, {"zovovudAccess", "vlm_guest_pass"}}));
    }
}

TEST(VelmoraRemotePairingAPI, KeepsNoCookieASetCookieReplyOffered) {
    TestPlatform t;
    CannedResponse withCookie = reply(200, R"({"signedIn": true})");
    withCookie.headers = {{"Set-Cookie", "session=abc123; Path=/; Max-Age=3600"}};
    LoopbackHttpServer server([&](const testing::RecordedRequest&) { return withCookie; });
    t.platform.config.serviceBaseURL = server.baseURL();
    for (int call = 0; call < 2; ++call) {
        Completions<StatusResult> completions;
        VelmoraRemotePairingAPI::accountStatus(t.platform, "vlm_guest_pass", completions.handler(t.dispatch.main()));
        EXPECT_EQ(completions.first(t), StatusResult(BarRemoteAccountStatus{true, {}}));
    }
    VelmoraRemotePairingAPI::signOut(t.platform, "vlm_guest_pass", "device-1", [](const SignOutResult&) {});
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 3; }));
    auto requests = server.requests();
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].headers.count("cookie"), 0u) << i;
}

TEST(VelmoraRemotePairingAPI, ACallInFlightWhenTheApplicationQuitsEndsAtOnce) {
    TestPlatform t;
    CannedResponse hanging = reply(200, R"({"signedIn": true})");
    hanging.delaySeconds = 60;
    LoopbackHttpServer server([&](const testing::RecordedRequest&) { return hanging; });
    t.platform.config.serviceBaseURL = server.baseURL();
    Completions<StatusResult> completions;
    VelmoraRemotePairingAPI::accountStatus(t.platform, "vlm_guest_pass", completions.handler(t.dispatch.main()));
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
    auto start = std::chrono::steady_clock::now();
    t.http.quit();
    // The request ends well before its 12-second time-out, and its task with
    // it; its completion is read while the main queue still runs (a stopped
    // main queue runs nothing more).
    auto result = completions.first(t);
    EXPECT_TRUE(t.dispatch.quit(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 6.0);
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result).message, "The application is quitting.");
}

TEST(VelmoraRemotePairingAPI, PassesTransportFailuresOnWithTheirOwnError) {
    TestPlatform t;
    testing::HeldPort held;
    ASSERT_NE(held.port(), 0);
    t.platform.config.serviceBaseURL = "http://127.0.0.1:" + std::to_string(held.port());
    Completions<StatusResult> completions;
    VelmoraRemotePairingAPI::accountStatus(t.platform, "vlm_guest_pass", completions.handler(t.dispatch.main()));
    auto result = completions.first(t);
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_NE(std::get<Error>(result).domain, "VelmoraBarRemotePairing");
    EXPECT_FALSE(std::get<Error>(result).message.empty());
}

TEST(VelmoraRemotePairingAPI, UsesTheTimeOutOfEachCall) {
    TestPlatform t;
    testing::FakeHttpClient http([](const HttpRequest&) { return HttpResponse{204, "", {}, "", false}; });
    Platform withFake{t.dispatch, t.clock,    t.processes, t.files,         t.applications,
                      t.environment, t.commands, http, t.webSockets, t.platform.config};
    Completions<StatusResult> status;
    Completions<SignOutResult> signOut;
    VelmoraRemotePairingAPI::accountStatus(withFake, "pass", status.handler(t.dispatch.main()));
    status.first(t);
    VelmoraRemotePairingAPI::signOut(withFake, "pass", "device", signOut.handler(t.dispatch.main()));
    signOut.first(t);
    auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].timeoutSeconds, 12);
    EXPECT_EQ(requests[1].timeoutSeconds, 15);
}

}  // namespace
}  // namespace velmora
