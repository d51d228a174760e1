// A window closed for a while lets its view (and with it the page's
// processes) go; shown again, it is the window the member left: a new
// session, a working bridge, status events, and a sign-in link that arrived
// in between.

#include <gtest/gtest.h>

#include <algorithm>

#include "WindowHarness.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::FakeWebView;
using testing::WindowHarness;

using Load = FakeWebView::Load;
constexpr std::chrono::seconds kSixty{60};
constexpr double kDelay = VelmoraZovovudWindowController::kDefaultReleaseDelay;

// A harness whose view pointer is cleared when the view goes.
struct ReleaseHarness : WindowHarness {
    ReleaseHarness() {
        controller->showWindow();
        controller->startSession();
        watchView();
    }
    void watchView() {
        ASSERT_NE(view, nullptr);
        view->onDestroy = [this] { view = nullptr; };
    }
    // Lets the bootstrap of the current view land on `path`.
    void landSession(const std::string& path = "/home") {
        ASSERT_TRUE(pumpUntil([&] { return view && !view->loads.empty() && controller->awaitingSessionRedirect(); }));
        view->finishNavigation(view->loads.back().url);
        view->finishNavigation(base + path);
        ASSERT_FALSE(controller->awaitingSessionRedirect());
    }
    // The member closes the window, and it stays closed for the delay.
    void closeForTheDelay() {
        view->events().didCloseWindow();
        ASSERT_EQ(dispatch.mainQueue().pendingDelays(), (std::vector<double>{kDelay}));
        ASSERT_TRUE(dispatch.mainQueue().fireNextDelayed());
    }
};

TEST(ZovovudWindowRelease, ClosedForTheDelayTheViewGoesAndShowingItAgainStartsANewSession) {
    ReleaseHarness h;
    h.landSession();
    h.closeForTheDelay();
    EXPECT_EQ(h.view, nullptr);
    EXPECT_TRUE(h.controller->viewReleased());
    EXPECT_TRUE(h.controller->hasWindow());
    EXPECT_EQ(h.viewsMade, 1);

    // While it is gone nothing loads, asks the service or reaches a page.
    h.controller->publishStatus();
    h.controller->startSession();
    h.controller->networkMayBeBack();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.viewsMade, 1);
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 1u);

    h.controller->showWindow();
    ASSERT_EQ(h.viewsMade, 2);
    h.watchView();
    EXPECT_EQ(h.view->shown, 1);
    EXPECT_FALSE(h.controller->viewReleased());
    ASSERT_TRUE(h.pumpUntil([&] { return !h.view->loads.empty(); }));
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 2u);
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/api/zovovud/session?token=one-time", true, kSixty}}));
    h.landSession();
    EXPECT_EQ(h.view->statusEvents().size(), 2u);

    // The bridge answers on the new view.
    h.post("s1", "status");
    ASSERT_EQ(h.repliesTo("s1").size(), 1u);
    EXPECT_EQ(h.repliesTo("s1")[0], (json{{"id", "s1"}, {"ok", true}, {"result", h.delegate->status}}));
    h.controller->publishStatus();
    EXPECT_EQ(h.view->statusEvents().size(), 3u);
}

TEST(ZovovudWindowRelease, ASignInLinkThatArrivesWhileTheViewIsGoneIsShownAfterTheNewSession) {
    ReleaseHarness h;
    h.landSession();
    h.closeForTheDelay();

    h.controller->openChatGPTOnboarding("velmora://chatgpt?code=0123456789ABCDEF");
    ASSERT_EQ(h.viewsMade, 2);
    h.watchView();
    EXPECT_EQ(h.view->shown, 1);
    EXPECT_TRUE(h.controller->sessionBootstrapInFlight());
    h.landSession();
    ASSERT_EQ(h.view->loads.size(), 2u);
    EXPECT_EQ(h.view->loads[1], (Load{h.base + "/chatgpt?code=0123456789ABCDEF", true, kSixty}));
}

TEST(ZovovudWindowRelease, SettingsAskedForWhileTheViewIsGoneOpenOnceTheNewPageIsIn) {
    ReleaseHarness h;
    h.landSession();
    h.closeForTheDelay();

    h.controller->showSettings();
    ASSERT_EQ(h.viewsMade, 2);
    h.watchView();
    EXPECT_TRUE(h.view->scripts.empty());
    h.landSession();
    auto settings = std::count_if(h.view->scripts.begin(), h.view->scripts.end(),
                                  [](const std::string& script) { return script.find("data-open-settings") != std::string::npos; });
    EXPECT_EQ(settings, 1);
}

TEST(ZovovudWindowRelease, ReopenedBeforeTheDelayTheWindowKeepsItsViewAndPage) {
    ReleaseHarness h;
    h.landSession();
    h.view->events().didCloseWindow();
    h.view->events().didCloseWindow();  // closing twice waits once
    EXPECT_EQ(h.dispatch.mainQueue().pendingDelays(), (std::vector<double>{kDelay}));
    h.controller->showWindow();
    EXPECT_TRUE(h.dispatch.mainQueue().pendingDelays().empty());
    h.dispatch.runUntilIdle();
    ASSERT_NE(h.view, nullptr);
    EXPECT_EQ(h.view->shown, 2);
    EXPECT_EQ(h.viewsMade, 1);
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 1u);
}

// A bootstrap still on its way when the view goes neither makes a view nor
// uses up a waiting sign-in link; the next show's own bootstrap does.
TEST(ZovovudWindowRelease, ABootstrapOnItsWayWhenTheViewGoesIsDropped) {
    ReleaseHarness h;
    auto goodReply = h.sessionReply;
    h.sessionReply = {401, R"({"error":"Sign in again."})"};  // would show the link on the signed-out page
    h.controller->openChatGPTOnboarding("velmora://claude");
    h.view->events().didCloseWindow();
    ASSERT_TRUE(h.dispatch.mainQueue().fireNextDelayed());  // before the session answer is handled
    EXPECT_EQ(h.view, nullptr);
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.viewsMade, 1);
    EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 1u);

    h.sessionReply = goodReply;
    h.controller->showWindow();
    ASSERT_EQ(h.viewsMade, 2);
    h.watchView();
    h.landSession();
    ASSERT_EQ(h.view->loads.size(), 2u);
    EXPECT_EQ(h.view->loads[1].url, h.base + "/claude");
}

}  // namespace
}  // namespace velmora
