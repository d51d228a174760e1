#include <gtest/gtest.h>

#include <chrono>

#include "e2e/HostingFixture.hpp"
#include "platform/CommandRunner.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace velmora {
namespace {

// The Secret Service may take seconds to answer (a locked keyring, a slow
// bus): the application looks the pass up at launch and on every retry, and
// its main loop must stay free meanwhile. A quit asked for during the
// look-up ends the application at once.
TEST(AccessPassLookUp, ASlowSecretServiceNeverHoldsUpTheApplication) {
    testing::TempDirectory home;
    const std::string tools = home.path() + "/tools";
    const std::string started = home.path() + "/secret-tool.started";
    // secret-tool runs without the login shell, found on the application's PATH.
    testing::writeFile(tools + "/secret-tool",
                       "#!/bin/sh\n: > " + shellQuoted(started) + "\nsleep 60\nexit 1\n", true);
    testing::LoopbackHttpServer service{
        [](const testing::RecordedRequest&) { return testing::CannedResponse{404, "{}", {}, 0, false}; }};

    auto app = testing::launchHeadless(home.path(),
                                       {{"VELMORA_SERVICE_URL", service.baseURL()}, {"PATH", tools + ":/usr/bin:/bin"}});
    ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(started); }, 60)) << app->output() << app->errors();

    auto asked = std::chrono::steady_clock::now();
    auto exit = app->terminate();
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 0) << app->errors();
    // The look-up takes a minute: a bound far from both that and a quick exit
    // (a sanitizer's scan at exit included) on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the quit waited for the look-up";
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesMentioning(home.path()).empty(); }, 60));
}

}  // namespace
}  // namespace velmora
