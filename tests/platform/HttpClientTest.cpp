#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/linux/CurlHttpClient.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;

TEST(CurlHttpClient, KeepsNoCookieTheServerSets) {
    LoopbackHttpServer server([](const testing::RecordedRequest&) {
        return CannedResponse{200, "{}", {{"Set-Cookie", "session=abc123; Path=/; Max-Age=3600"}}, 0, false};
    });
    CurlHttpClient http;
    HttpRequest request;
    request.url = server.baseURL() + "/first";
    auto first = http.send(request);
    EXPECT_EQ(first.headers["set-cookie"], "session=abc123; Path=/; Max-Age=3600");
    request.url = server.baseURL() + "/second";
    EXPECT_EQ(http.send(request).status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.count("cookie"), 0u);
}

TEST(CurlHttpClient, QuittingEndsARequestInFlightAndRefusesLaterOnes) {
    LoopbackHttpServer server([](const testing::RecordedRequest&) { return CannedResponse{200, "{}", {}, 60, false}; });
    CurlHttpClient http;
    HttpRequest request;
    request.url = server.baseURL() + "/slow";
    request.timeoutSeconds = 60;
    auto inFlight = std::async(std::launch::async, [&] { return http.send(request); });
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
    http.quit();
    ASSERT_EQ(inFlight.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the request outlived quitting";
    auto response = inFlight.get();
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.transportError, "The application is quitting.");
    auto later = http.send(request);
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.transportError, "The application is quitting.");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora
