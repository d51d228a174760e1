#include <gtest/gtest.h>
#include <signal.h>

#include "support/FakeCodexWrapper.hpp"
#include "e2e/HostingFixture.hpp"

namespace velmora {
namespace {

using testing::launchHeadless;

TEST(Headless, PrintsItsStatesAndQuitsCleanlyOnSigterm) {
    testing::TempDirectory home;
    testing::writeFile(home.path() + "/.local/bin/codex-velmora", testing::kWrapperScript, true);
    testing::writeFile(home.path() + "/.local/bin/wrapper-state/on", "");
    auto app = launchHeadless(home.path());
    EXPECT_TRUE(app->waitForLine("codex: on: Velmora is the intelligence layer.")) << app->output();
    EXPECT_TRUE(app->seen("codex: checking: Checking Codex…"));
    auto status = app->terminate();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signaled);
    EXPECT_EQ(status->code, 0);
}

TEST(Headless, ASecondLaunchAsksTheRunningOneToShowItself) {
    testing::TempDirectory home;
    auto first = launchHeadless(home.path());
    ASSERT_TRUE(first->waitForLine("codex: not-installed: Set up Codex to use Velmora."));
    auto second = launchHeadless(home.path());
    auto status = second->child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(second->errors(), "Velmora Zovovud is already running.\n");
    EXPECT_TRUE(first->child->isRunning());
    // The second launch asked the first to show itself again; headless, it has no window to show.
    EXPECT_TRUE(first->waitForLine("window: none (headless)", 2)) << first->output();
    EXPECT_EQ(first->count("window: none (headless)"), 2);
    EXPECT_FALSE(first->seen("window: shown"));
    ASSERT_TRUE(first->terminate());
    // Once the first copy is gone, a new one starts normally.
    auto third = launchHeadless(home.path());
    EXPECT_TRUE(third->waitForLine("codex: not-installed: Set up Codex to use Velmora."));
    EXPECT_TRUE(third->terminate());
}

TEST(Headless, ALinkOpenedWhileRunningGoesToTheRunningCopy) {
    testing::TempDirectory home;
    auto first = launchHeadless(home.path());
    ASSERT_TRUE(first->waitForLine("codex: not-installed: Set up Codex to use Velmora."));
    const std::string link = "velmora://chatgpt?code=0123456789ABCDEF";
    // Printed without its one-time code: standard output may be kept in a journal.
    const std::string printed = "velmora://chatgpt";
    auto second = launchHeadless(home.path(), {}, {link, "velmora-desktop://unknown"});
    auto status = second->child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << second->errors();
    EXPECT_EQ(second->errors(), "");
    // Routed like any opened link: the sign-in link reaches the window, the unknown one is ignored.
    EXPECT_TRUE(first->waitForLine("opened: " + printed)) << first->output();
    EXPECT_EQ(first->count("opened: " + printed), 1);
    EXPECT_EQ(first->output().find("unknown"), std::string::npos);
    EXPECT_EQ(first->output().find("0123456789ABCDEF"), std::string::npos) << first->output();
    EXPECT_TRUE(first->terminate());

    // The first copy of all takes its own link the same way.
    auto third = launchHeadless(home.path(), {}, {link});
    EXPECT_TRUE(third->waitForLine("opened: " + printed)) << third->output();
    EXPECT_EQ(third->output().find("0123456789ABCDEF"), std::string::npos) << third->output();
    EXPECT_TRUE(third->terminate());
}

}  // namespace
}  // namespace velmora
