#include <gtest/gtest.h>

#include "app/RouterIntegration.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Constants.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using Events = std::vector<std::string>;
constexpr const char* kLocation = "/usr/share/applications/claude.desktop";

TEST(ClaudeZovovudRestart, QuitsWaitsOnMainLoopTimersAndReopens) {
    struct Case {
        const char* name;
        bool running;
        bool quitsWhenAsked;
        bool force;
        bool reopen;
        Events events;
        int polls;  // 0.2-second timers fired before the end
    };
    const Case cases[] = {
        {"quits at once", true, true, false, true, {"terminate 7", std::string("open ") + kLocation}, 0},
        {"never quits: opened after 8 s anyway", true, false, false, true,
         {"terminate 7", std::string("open ") + kLocation}, 40},
        {"never quits, forced after 4 s", true, false, true, false, {"terminate 7", "force 7"}, 20},
        {"not running", false, true, true, true, {std::string("open ") + kLocation}, 0},
    };
    for (const auto& c : cases) {
        testing::ManualDispatch dispatch;
        testing::FakeClock clock;
        dispatch.attachClock(clock);
        testing::FakeApplications applications;
        testing::FakeEnvironment environment;
        testing::FakeCommandRunner commands;
        testing::FakeHttpClient http;
        LinuxFileSystem files;
        applications.setLocation(constants::kClaudeBundleIdentifier, kLocation);
        if (c.running) applications.addRunning(constants::kClaudeBundleIdentifier, 7, c.quitsWhenAsked);
        ClaudeZovovudRouter router({{environment, commands, files, http, ""}, applications, clock, "/nonexistent"});

        bool done = false;
        dispatch.main().async([&] { router.restart(dispatch.main(), c.force, c.reopen, [&] { done = true; }); });
        dispatch.mainQueue().runAll();
        int polls = 0;
        while (!done) {
            ASSERT_EQ(dispatch.mainQueue().pendingDelays(), std::vector<double>{0.2}) << c.name;
            ASSERT_TRUE(dispatch.mainQueue().fireNextDelayed()) << c.name;
            ++polls;
        }
        EXPECT_EQ(applications.events(), c.events) << c.name;
        EXPECT_EQ(polls, c.polls) << c.name;
        EXPECT_TRUE(dispatch.mainQueue().pendingDelays().empty()) << c.name;
    }
}

TEST(ClaudeZovovudRestart, ARestartUnderWayOutlivesTheRouterThatStartedIt) {
    testing::ManualDispatch dispatch;
    testing::FakeClock clock;
    dispatch.attachClock(clock);
    testing::FakeApplications applications;
    testing::FakeEnvironment environment;
    testing::FakeCommandRunner commands;
    testing::FakeHttpClient http;
    LinuxFileSystem files;
    applications.setLocation(constants::kClaudeBundleIdentifier, kLocation);
    applications.addRunning(constants::kClaudeBundleIdentifier, 7, false);
    auto router = std::make_unique<ClaudeZovovudRouter>(
        ClaudeZovovudRouterFacilities{{environment, commands, files, http, ""}, applications, clock, "/nonexistent"});

    bool done = false;
    dispatch.main().async([&] { router->restart(dispatch.main(), true, true, [&] { done = true; }); });
    dispatch.mainQueue().runAll();
    router.reset();
    while (!done) {
        ASSERT_TRUE(dispatch.mainQueue().fireNextDelayed());
    }
    EXPECT_EQ(applications.events(), (Events{"terminate 7", "force 7", std::string("open ") + kLocation}));
}

TEST(RouterIntegration, AnOffMainCallerWaitsForTheRestartOnTheMainLoop) {
    testing::TestPlatform t;
    t.applications.setLocation(constants::kClaudeBundleIdentifier, kLocation);
    t.applications.addRunning(constants::kClaudeBundleIdentifier, 7, false);
    ClaudeZovovudRouterFacilities facilities = claudeRouterFacilities(t.platform);
    facilities.managedPreferencesDirectory = t.homePath() + "/managed";
    ClaudeZovovudRouter router(facilities);
    RouterIntegration integration(t.platform, router);

    EXPECT_TRUE(integration.applicationFound());
    integration.restart(true, true);
    EXPECT_EQ(t.applications.events(), (Events{"terminate 7", "force 7", std::string("open ") + kLocation}));

    integration.openDownloadPage();
    EXPECT_EQ(t.applications.events().back(), "url https://claude.ai/download");
}

}  // namespace
}  // namespace velmora
