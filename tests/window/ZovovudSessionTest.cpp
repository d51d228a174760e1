#include <gtest/gtest.h>

#include "WindowHarness.hpp"
#include "window/ZovovudSessionRequests.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::CannedResponse;
using testing::FakeWebView;
using testing::kPass;
using testing::WindowHarness;

using Load = FakeWebView::Load;
constexpr std::chrono::seconds kSixty{60};
const std::string kAccountCheck = "JSON.parse(document.body.innerText).ok === true";

TEST(ZovovudSession, ASessionURLIsLoadedAndTheRedirectEndsTheBootstrap) {
    WindowHarness h;
    h.controller->startSession();
    EXPECT_TRUE(h.controller->sessionBootstrapInFlight());
    std::string sessionURL = h.base + "/api/zovovud/session?token=one-time";
    ASSERT_TRUE(h.pumpUntil([&] { return h.view && !h.view->loads.empty(); }));
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{sessionURL, true, kSixty}}));
    EXPECT_TRUE(h.controller->awaitingSessionRedirect());

    auto requests = h.requestsTo("/api/zovovud/session");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(json::parse(requests[0].body), (json{{"action", "session"}}));
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + kPass);
    EXPECT_EQ(requests[0].headers["x-velmora-native"], "macos");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");

    // The session page itself is not the landing.
    h.view->finishNavigation(sessionURL);
    EXPECT_TRUE(h.controller->awaitingSessionRedirect());
    h.view->finishNavigation(h.base + "/home");
    EXPECT_FALSE(h.controller->awaitingSessionRedirect());
    EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
    EXPECT_FALSE(h.view->hidden());
    EXPECT_EQ(h.view->statusEvents().size(), 2u);
    EXPECT_EQ(h.view->loads.size(), 1u);
}

// A service address without https: none of the service's pages may load, so
// the window shows a page of ours saying so, with this computer's connection
// kept up to date; no pass is looked up and nothing is asked of the service.
TEST(ZovovudSession, AnHttpServiceShowsOurPageWithTheConnectionInsteadOfABlankWindow) {
    WindowHarness h(true);
    h.delegate->status["remote"] = {{"state", "checking"}, {"detail", "Checking <this> computer’s connection…"}};
    h.controller->showWindow();
    h.controller->startSession();
    h.dispatch.runUntilIdle();
    ASSERT_TRUE(h.view);
    EXPECT_TRUE(h.controller->showsPlainServicePage());
    EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
    EXPECT_TRUE(h.view->loads.empty());
    EXPECT_TRUE(h.service.requests().empty());
    ASSERT_EQ(h.view->htmlPages.size(), 1u);
    const std::string& page = h.view->htmlPages[0];
    EXPECT_NE(page.find("This window shows Velmora only over https."), std::string::npos) << page;
    EXPECT_NE(page.find("<code>" + h.base + "</code>"), std::string::npos) << page;
    EXPECT_NE(page.find("Checking &lt;this&gt; computer’s connection…"), std::string::npos) << page;

    // The connection changes: the page shows the new state (once), and
    // nothing is sent to a page that may still be loading.
    h.delegate->status["remote"] = {{"state", "online"}, {"detail", "This computer is connected."}};
    h.controller->connectionDidChange();
    h.controller->connectionDidChange();
    h.controller->publishStatus();
    ASSERT_EQ(h.view->htmlPages.size(), 2u);
    EXPECT_NE(h.view->htmlPages[1].find("This computer is connected."), std::string::npos) << h.view->htmlPages[1];
    EXPECT_TRUE(h.view->scripts.empty());

    // A sign-in link or a later session shows the same page, not the service's.
    h.controller->openChatGPTOnboarding("velmora://chatgpt");
    h.controller->startSession();
    h.dispatch.runUntilIdle();
    EXPECT_TRUE(h.view->loads.empty());
    EXPECT_TRUE(h.controller->showsPlainServicePage());
    EXPECT_EQ(h.view->htmlPages.size(), 2u);
    EXPECT_TRUE(h.service.requests().empty());
}

TEST(ZovovudSession, AnUnreachableServiceShowsOurPageAndTriesAgainByItself) {
    WindowHarness h;
    h.controller->startSession();
    ASSERT_TRUE(h.pumpUntil([&] { return h.view && h.view->loads.size() == 1; }));
    h.view->setHidden(true);  // as while an account sign-in is prepared
    h.view->failNavigation();
    EXPECT_TRUE(h.controller->showsUnreachablePage());
    ASSERT_EQ(h.view->htmlPages.size(), 1u);
    EXPECT_NE(h.view->htmlPages[0].find("Velmora can’t be reached right now."), std::string::npos);
    EXPECT_FALSE(h.view->hidden());
    EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
    EXPECT_FALSE(h.controller->awaitingSessionRedirect());
    EXPECT_TRUE(h.view->statusEvents().empty());

    // Tries again after 5 s, then 10 s, … with a new session each time.
    EXPECT_EQ(h.dispatch.mainQueue().pendingDelays(), (std::vector<double>{5}));
    ASSERT_TRUE(h.dispatch.mainQueue().fireNextDelayed());
    ASSERT_TRUE(h.pumpUntil([&] { return h.view->loads.size() == 2; }));
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 2u);
    h.view->failNavigation();
    EXPECT_EQ(h.dispatch.mainQueue().pendingDelays(), (std::vector<double>{10}));

    // The network coming back tries at once; the next wait starts again at 5 s.
    h.controller->networkMayBeBack();
    EXPECT_TRUE(h.dispatch.mainQueue().pendingDelays().empty());
    ASSERT_TRUE(h.pumpUntil([&] { return h.view->loads.size() == 3; }));
    h.controller->networkMayBeBack();  // a try is under way: nothing more
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 3u);

    // The page loads: done waiting.
    h.view->finishNavigation(h.base + "/home");
    EXPECT_FALSE(h.controller->showsUnreachablePage());
    EXPECT_EQ(h.view->statusEvents().size(), 1u);
    h.controller->networkMayBeBack();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 3u);
}

TEST(ZovovudSession, AnythingButASessionOrALinkLeadsToTheSignedOutInterface) {
    struct Case {
        const char* name;
        std::function<CannedResponse(const std::string& base)> reply;
    };
    std::vector<Case> cases = {
        {"401", [](const std::string&) { return CannedResponse{401, R"({"error":"Sign in again."})"}; }},
        {"500", [](const std::string&) { return CannedResponse{500, "<html>oops</html>"}; }},
        {"dropped", [](const std::string&) { return CannedResponse{200, "", {}, 0, true}; }},
        {"not json", [](const std::string&) { return CannedResponse{200, "ok"}; }},
        {"other host", [](const std::string&) {
             return CannedResponse{200, R"({"url":"https://example.com/api/zovovud/session"})"}; }},
        {"other path", [](const std::string& base) {
             return CannedResponse{200, json{{"url", base + "/api/zovovud/session/x"}}.dump()}; }},
        {"other port", [](const std::string&) {
             return CannedResponse{200, R"({"url":"https://127.0.0.1:1/api/zovovud/session"})"}; }},
        {"http", [](const std::string& base) {
             return CannedResponse{200, json{{"url", "http" + base.substr(5) + "/api/zovovud/session"}}.dump()}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.sessionReply = c.reply(h.base);
        h.controller->startSession();
        ASSERT_TRUE(h.pumpUntil([&] { return h.view && !h.view->loads.empty(); }));
        EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/", true, kSixty}}));
        EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
        EXPECT_FALSE(h.controller->awaitingSessionRedirect());
        EXPECT_TRUE(h.requestsTo("/api/cli/v1/device-link").empty());
    }
}

TEST(ZovovudSession, WithoutAPassNothingIsAskedAndTheSignedOutInterfaceShows) {
    WindowHarness h;
    h.pass.reset();
    h.controller->startSession();
    ASSERT_TRUE(h.pumpUntil([&] { return h.view && !h.view->loads.empty(); }));
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/", true, kSixty}}));
    EXPECT_TRUE(h.service.requests().empty());
}

TEST(ZovovudSession, AnUnlinkedPassIsLinkedToTheAccountThroughTheDeviceLink) {
    WindowHarness h;
    h.sessionReply = {409, R"({"error":"Link this computer first.","code":"account_link_required"})"};
    h.controller->startSession();
    ASSERT_TRUE(h.pumpUntil([&] { return h.view && !h.view->loads.empty(); }));
    std::string accountURL = h.base + "/api/account/session?code=ABCDEFGHIJKLMNOPQRSTUVWX";
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{accountURL, true, kSixty}}));
    EXPECT_TRUE(h.view->hidden());
    EXPECT_TRUE(h.controller->awaitingSessionRedirect());
    auto links = h.requestsTo("/api/cli/v1/device-link");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].method, "POST");
    EXPECT_EQ(links[0].body, R"({"destination":"account"})");
    EXPECT_EQ(links[0].headers["authorization"], "Bearer " + kPass);
    EXPECT_EQ(links[0].headers["content-type"], "application/json");

    // The account page says it linked: the web application takes over from its root.
    h.view->answerScript(kAccountCheck, json(true));
    h.view->finishNavigation(accountURL);
    EXPECT_EQ(h.view->loads.back(), (Load{h.base + "/", true, kSixty}));
    EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
    EXPECT_TRUE(h.view->htmlPages.empty());
}

TEST(ZovovudSession, AnAccountPageThatDidNotLinkShowsTheReconnectPage) {
    for (std::optional<json> answer : {std::optional<json>(false), std::optional<json>(), std::optional<json>("true")}) {
        WindowHarness h;
        h.sessionReply = {409, "{}"};
        h.controller->startSession();
        ASSERT_TRUE(h.pumpUntil([&] { return h.view && !h.view->loads.empty(); }));
        h.view->answerScript(kAccountCheck, answer);
        h.view->finishNavigation(h.view->loads.back().url);
        ASSERT_EQ(h.view->htmlPages.size(), 1u);
        const std::string& page = h.view->htmlPages[0];
        EXPECT_NE(page.find("Let’s reconnect."), std::string::npos);
        EXPECT_NE(page.find("Close and reopen Velmora Zovovud to try connecting this computer again."), std::string::npos);
        EXPECT_NE(page.find("17px"), std::string::npos);
        EXPECT_NE(page.find("48px"), std::string::npos);
        EXPECT_FALSE(h.view->hidden());
        EXPECT_FALSE(h.controller->awaitingSessionRedirect());
        EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
        EXPECT_EQ(h.view->loads.size(), 1u);
        EXPECT_TRUE(h.view->statusEvents().empty());
    }
}

TEST(ZovovudSession, AFailedDeviceLinkLeadsToTheSignedOutInterface) {
    for (CannedResponse reply : {CannedResponse{200, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX"})"},
                                 CannedResponse{201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVW"})"},
                                 CannedResponse{201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVW."})"},
                                 CannedResponse{201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX\n"})"},
                                 CannedResponse{201, "nope"}, CannedResponse{500, "{}"}}) {
        SCOPED_TRACE(reply.body);
        WindowHarness h;
        h.sessionReply = {409, "{}"};
        h.deviceLinkReply = reply;
        h.controller->startSession();
        ASSERT_TRUE(h.pumpUntil([&] { return h.view && !h.view->loads.empty(); }));
        EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/", true, kSixty}}));
        EXPECT_FALSE(h.view->hidden());
    }
}

TEST(ZovovudSession, ASignInLinkWaitsForTheBootstrapAndIsShownOnce) {
    WindowHarness h;
    h.controller->startSession();
    h.controller->openChatGPTOnboarding("velmora://chatgpt?code=0123456789ABCDEF");
    EXPECT_EQ(h.view->shown, 1);
    EXPECT_TRUE(h.view->loads.empty());
    ASSERT_TRUE(h.pumpUntil([&] { return !h.view->loads.empty(); }));
    h.view->finishNavigation(h.base + "/home");
    ASSERT_EQ(h.view->loads.size(), 2u);
    EXPECT_EQ(h.view->loads[1], (Load{h.base + "/chatgpt?code=0123456789ABCDEF", true, kSixty}));

    // Consumed: a later signed-out interface shows the root page.
    h.pass.reset();
    h.controller->startSession();
    ASSERT_TRUE(h.pumpUntil([&] { return h.view->loads.size() == 3; }));
    EXPECT_EQ(h.view->loads[2].url, h.base + "/");
}

TEST(ZovovudSession, ASignInLinkIsTheSignedOutInterfaceWhenThereIsNoSession) {
    WindowHarness h;
    h.pass.reset();
    h.controller->startSession();
    h.controller->openChatGPTOnboarding("velmora-desktop://claude");
    ASSERT_TRUE(h.pumpUntil([&] { return !h.view->loads.empty(); }));
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/claude", true, kSixty}}));
}

TEST(ZovovudSession, ASignInLinkWhileIdleIsShownAtOnceAndOthersAreIgnored) {
    WindowHarness h;
    h.controller->openChatGPTOnboarding("velmora://chatgpt?code=abcdef0123456789");
    h.controller->openChatGPTOnboarding("https://example.com/chatgpt");
    EXPECT_EQ(h.viewsMade, 0);
    h.controller->openChatGPTOnboarding("velmora://claude/");
    ASSERT_NE(h.view, nullptr);
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/claude", true, kSixty}}));
    EXPECT_EQ(h.view->shown, 1);
    EXPECT_EQ(h.controller->onboardingURL("velmora://chatgpt"), h.base + "/chatgpt");
    EXPECT_EQ(h.controller->onboardingURL("velmora://codex"), std::nullopt);
}

TEST(ZovovudSession, WithoutAWindowNothingIsAskedOrShown) {
    WindowHarness h;
    h.viewCanBeMade = false;
    h.controller->startSession();
    h.controller->openChatGPTOnboarding("velmora://claude");
    h.controller->showSettings();
    h.controller->publishStatus();
    h.dispatch.runUntilIdle();
    EXPECT_FALSE(h.controller->hasWindow());
    EXPECT_FALSE(h.controller->sessionBootstrapInFlight());
    EXPECT_EQ(h.viewsMade, 1);
    EXPECT_TRUE(h.service.requests().empty());
}

TEST(ZovovudSession, NavigationStaysOnTheServiceAndHandsTheWebToTheBrowser) {
    WindowHarness h;
    h.controller->showWindow();
    std::string port = std::to_string(h.service.port());
    // A member's click in the main frame.
    struct Case {
        std::optional<std::string> url;
        NavigationPolicy policy;
        bool toBrowser;
    };
    std::vector<Case> cases = {
        {std::nullopt, NavigationPolicy::cancel, false},
        {"about:blank", NavigationPolicy::allow, false},
        {h.base + "/settings?x=1", NavigationPolicy::allow, false},
        {"https://127.0.0.1:1/", NavigationPolicy::cancel, true},
        {"http://127.0.0.1:" + port + "/", NavigationPolicy::cancel, true},
        {"https://example.com/help", NavigationPolicy::cancel, true},
        {"mailto:help@example.com", NavigationPolicy::cancel, true},
        {"tel:+15555550100", NavigationPolicy::cancel, false},
        {"file:///etc/passwd", NavigationPolicy::cancel, false},
        {"ghelp:gnome-terminal", NavigationPolicy::cancel, false},
        {"smb://server/share", NavigationPolicy::cancel, false},
        {"not a url", NavigationPolicy::cancel, false},
        // The service's host as the web view reads it is evil.example.
        {"https://evil.example\\@" + h.base.substr(8) + "/", NavigationPolicy::cancel, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        h.browser.clear();
        EXPECT_EQ(h.controller->decidePolicyForNavigation({c.url, true, true}), c.policy);
        EXPECT_EQ(h.browser, c.toBrowser ? std::vector<std::string>{*c.url} : std::vector<std::string>{});
    }
}

TEST(ZovovudSession, OnlyTheMembersMainFrameNavigationsReachTheBrowser) {
    WindowHarness h;
    h.controller->showWindow();
    // A script's or a frame's navigation elsewhere is cancelled without a
    // trace; the service's own pages load wherever they were asked for.
    struct Case {
        bool isMainFrame;
        bool isUserGesture;
        bool toBrowser;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.isMainFrame) + " " + std::to_string(c.isUserGesture));
        h.browser.clear();
        EXPECT_EQ(h.controller->decidePolicyForNavigation({"https://example.com/tab", c.isMainFrame, c.isUserGesture}),
                  NavigationPolicy::cancel);
        EXPECT_EQ(h.controller->decidePolicyForNavigation({h.base + "/next", c.isMainFrame, c.isUserGesture}),
                  NavigationPolicy::allow);
        EXPECT_EQ(h.browser.size(), c.toBrowser ? 1u : 0u);
    }
}

TEST(ZovovudSession, NewWindowsNeverMakeASecondView) {
    WindowHarness h;
    h.controller->showWindow();
    auto clicked = [](std::string url) { return NavigationRequest{std::move(url), true, true}; };
    h.controller->didRequestNewWindow(clicked(h.base + "/help"));
    EXPECT_EQ(h.view->loads, (std::vector<Load>{{h.base + "/help", false, kSixty}}));
    h.controller->didRequestNewWindow(clicked("tel:+15555550100"));
    h.controller->didRequestNewWindow(clicked("https://127.0.0.1:1/"));
    h.controller->didRequestNewWindow(clicked("mailto:help@example.com?subject=Hi&attach=/home/member/.velmora/credentials"));
    h.controller->didRequestNewWindow(clicked("http://example.com/"));
    EXPECT_EQ(h.browser, (std::vector<std::string>{"tel:+15555550100", "https://127.0.0.1:1/",
                                                   "mailto:help@example.com?subject=Hi", "http://example.com/"}));
    // Nothing that would run or show something local, or start another
    // program through its link scheme, is handed on; nor a window a script
    // opened on its own.
    for (const char* local : {"file:///home/member/.local/share/applications/evil.desktop", "javascript:alert(1)",
                              "data:text/html,<b>hi</b>", "blob:https://127.0.0.1/x", "about:blank", "not a url",
                              "ghelp:gnome-terminal", "help:gnome-help", "smb://server/share", "sftp://me@server/",
                              "vscode://file/home/member/.bashrc", "velmora-custom:run", "https://evil\\@example.com/"}) {
        h.controller->didRequestNewWindow(clicked(local));
    }
    h.controller->didRequestNewWindow({"https://example.com/popup", true, false});
    h.controller->didRequestNewWindow({std::nullopt, true, true});
    EXPECT_EQ(h.browser.size(), 4u);
    EXPECT_EQ(h.viewsMade, 1);
    EXPECT_EQ(h.view->loads.size(), 1u);
}

TEST(ZovovudSession, OnlyTheServicesPagesMayAskForConfirmation) {
    WindowHarness h;
    std::vector<bool> answers;
    auto record = [&](bool answer) { answers.push_back(answer); };
    h.controller->runConfirmPanel("Before the window exists?", h.base + "/", record);
    EXPECT_EQ(answers, std::vector<bool>{false});

    h.controller->showWindow();
    for (std::string frame : {std::string("https://127.0.0.1:1/"), std::string("http") + h.base.substr(5) + "/", std::string("about:blank")}) {
        h.controller->runConfirmPanel("Delete?", frame, record);
    }
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(h.view->confirmations.empty());

    h.controller->runConfirmPanel("Delete this chat?", h.base + "/chats", record);
    EXPECT_EQ(h.view->confirmations, std::vector<std::string>{"Delete this chat?"});
    h.view->pendingConfirm(true);
    EXPECT_EQ(answers.back(), true);
}

TEST(ZovovudSession, ShowSettingsAsksThePageToOpenItsSettings) {
    WindowHarness h;
    h.controller->showSettings();
    EXPECT_EQ(h.view->shown, 1);
    EXPECT_EQ(h.view->scripts,
              std::vector<std::string>{
                  "document.querySelector('[data-desktop-open-settings], [data-open-settings]')?.click()"});
}

// The session request on its own: what a refusal carries.
TEST(ZovovudSession, ARefusedSessionCarriesTheStatusTheTextAndTheServicesCode) {
    WindowHarness h;
    struct Case {
        CannedResponse reply;
        int code;
        std::string message;
        std::string velmoraCode;
    };
    std::vector<Case> cases = {
        {{409, R"({"error":"Link this computer.","code":"link_required"})"}, 409, "Link this computer.", "link_required"},
        {{401, R"({"error":"Sign in again."})"}, 401, "Sign in again.", ""},
        {{500, "<html>"}, 500, "Velmora Zovovud could not open this account.", ""},
        {{403, R"({"error":"No.","code":7})"}, 403, "Velmora Zovovud could not open this account.", ""},
        {{200, R"({"url":7})"}, 2, "Velmora returned an invalid desktop session.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        h.sessionReply = c.reply;
        auto result = requestZovovudSessionURL(h.http, h.base, "session", "", kPass);
        ASSERT_TRUE(std::holds_alternative<ZovovudSessionFailure>(result));
        const auto& failure = std::get<ZovovudSessionFailure>(result);
        EXPECT_EQ(failure.error, Error("VelmoraZovovudSession", c.code, c.message));
        EXPECT_EQ(failure.velmoraCode, c.velmoraCode);
    }
}

}  // namespace
}  // namespace velmora
