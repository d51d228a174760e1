#include <gtest/gtest.h>

#include <chrono>

#include "e2e/HostingFixture.hpp"
#include "support/ReconnectSupport.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::kOnline;
using Clock = std::chrono::steady_clock;
using testing::secondsSince;

constexpr const char* kOffline = "remote: offline:";
constexpr const char* kAsleep = "remote: offline: This computer is going to sleep.";

// The application hosting against a devservice, both inside a network
// namespace: the loopback link going down is this computer losing the
// network, and coming up its return.
TEST(Reconnect, ComesOnlineAtOnceWhenTheNetworkIsBack) {
    testing::NetworkNamespace network;
    if (!network.made) GTEST_SKIP() << "no user and network namespace can be made here";
    testing::MemberHome home;
    testing::Devservice service(network.launcher());
    auto app = network.launchHeadless(home.path(), service.url);
    ASSERT_TRUE(app->waitForLine(kOnline)) << app->output() << app->errors();

    // The service drops the connection and the network goes: every attempt
    // fails at once, and the back-off grows past 10 seconds (3, 6, then 12).
    int offline = testing::linesStartingWith(app->output(), kOffline);
    ASSERT_TRUE(network.dropRelay(service.url));
    ASSERT_TRUE(network.loseNetwork());
    ASSERT_TRUE(testing::waitUntil([&] { return testing::linesStartingWith(app->output(), kOffline) >= offline + 3; }, 90))
        << app->output();

    auto back = Clock::now();
    ASSERT_TRUE(network.setLoopback(true));
    ASSERT_TRUE(app->waitForLine(kOnline, 2, 60)) << app->output() << app->errors();
    // The back-off under way is 12 s: half of it tells one outcome from the other.
    EXPECT_LT(secondsSince(back), 6.0) << "the back-off was waited out\n" << app->output();
}

using Sleep = testing::HostingFixture;

TEST_F(Sleep, ClosesTheRelayBeforeSleepingAndComesBackAtOnceOnWaking) {
    testing::SleepingComputer computer(home.path());
    ASSERT_TRUE(computer.ready) << computer.errors();
    auto app = launchOnline({{"DBUS_SYSTEM_BUS_ADDRESS", computer.address}});
    ASSERT_TRUE(app);
    // The application reads the sleep state once it listens for the signal.
    ASSERT_TRUE(computer.logind->waitForLine("watched")) << app->errors();

    computer.sleep();
    ASSERT_TRUE(app->waitForLine(kAsleep)) << app->output() << app->errors();
    json closes;
    ASSERT_TRUE(testing::waitUntil([&] {
        closes = service.state()["hostCloses"];
        return closes.size() == 1;
    }, 60)) << closes.dump();
    EXPECT_EQ(closes[0]["code"], 1000) << "a normal close";
    EXPECT_EQ(closes[0]["reason"], "This computer is going to sleep.");

    auto woke = Clock::now();
    computer.wake();
    ASSERT_TRUE(app->waitForLine(kOnline, 2, 60)) << app->output() << app->errors();
    EXPECT_LT(secondsSince(woke), 3.0) << app->output();
    EXPECT_EQ(service.state()["connections"], 2);
}

}  // namespace
}  // namespace velmora
