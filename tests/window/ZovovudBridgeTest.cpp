#include <gtest/gtest.h>

#include "WindowHarness.hpp"
#include "window/ZovovudBridgeScript.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::CannedResponse;
using testing::kAppSession;
using testing::kPass;
using testing::WindowHarness;

TEST(ZovovudBridge, TheViewIsMadeOnFirstNeedWithTheServiceOriginAndTheScript) {
    WindowHarness h;
    EXPECT_EQ(h.viewsMade, 0);
    h.controller->showWindow();
    h.controller->showWindow();
    ASSERT_EQ(h.viewsMade, 1);
    EXPECT_EQ(h.view->shown, 2);
    EXPECT_TRUE(h.view->loads.empty());
    const auto& settings = h.view->settings();
    EXPECT_EQ(settings.trustedOrigin, h.base);
    EXPECT_EQ(settings.messageHandlerName, "velmoraZovovud");
    EXPECT_EQ(settings.dataFolder, h.t.homePath() + "/Library/Application Support/Velmora Zovovud/WebKit");
    // The page's bridge, posting to the view's handler, and the shell description with this version.
    for (const char* part : {"window.VelmoraZovovud = Object.freeze({",
                             "window.webkit.messageHandlers.velmoraZovovud.postMessage({ id, action, payload })",
                             R"(Object.defineProperty(window, "__velmoraZovovudResolve", {)",
                             R"(Object.freeze({ platform: "macos", version: "1.4.2" }))"}) {
        EXPECT_NE(settings.userScript.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(settings.userScript.find("__VELMORA_ZOVOVUD_VERSION__"), std::string::npos);
}

TEST(ZovovudBridge, AVersionIsWrittenAsAStringLiteral) {
    std::string script = zovovudBridgeScript("1.0\"; alert(1); \"");
    EXPECT_NE(script.find(R"(version: "1.0\"; alert(1); \"")"), std::string::npos);
}

// Only the service's https main frame (scheme, host and port) is answered;
// everything else gets no reply at all, so the page's promise stays pending.
TEST(ZovovudBridge, OnlyTheServicesMainFrameIsAnswered) {
    struct Case {
        const char* name;
        std::function<void(ScriptMessage&, std::string& viewURL, int port)> change;
        bool answered;
    };
    std::vector<Case> cases = {
        {"service main frame", [](ScriptMessage&, std::string&, int) {}, true},
        {"iframe of the same origin", [](ScriptMessage& m, std::string&, int) { m.isMainFrame = false; }, false},
        {"http frame", [](ScriptMessage& m, std::string&, int) { m.originScheme = "http"; }, false},
        {"other host", [](ScriptMessage& m, std::string&, int) { m.originHost = "localhost"; }, false},
        {"subdomain", [](ScriptMessage& m, std::string&, int) { m.originHost = "app.127.0.0.1"; }, false},
        {"other port", [](ScriptMessage& m, std::string&, int port) { m.originPort = port + 1; }, false},
        {"default port", [](ScriptMessage& m, std::string&, int) { m.originPort = 0; }, false},
        {"view on an http page",
         [](ScriptMessage&, std::string& url, int port) { url = "http://127.0.0.1:" + std::to_string(port) + "/"; }, false},
        {"view on another port",
         [](ScriptMessage&, std::string& url, int port) { url = "https://127.0.0.1:" + std::to_string(port + 1) + "/"; },
         false},
        {"view on another host", [](ScriptMessage&, std::string& url, int) { url = "https://example.com/"; }, false},
        {"view before any page", [](ScriptMessage&, std::string& url, int) { url = ""; }, false},
        {"other handler", [](ScriptMessage& m, std::string&, int) { m.name = "velmora"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.openServicePage();
        ScriptMessage message = h.messageFromPage({{"id", "zovovud-1-1"}, {"action", "status"}});
        std::string viewURL = h.base + "/";
        c.change(message, viewURL, h.service.port());
        h.view->setURL(viewURL);
        h.controller->didReceiveScriptMessage(message);
        h.dispatch.runUntilIdle();
        EXPECT_EQ(h.view->replies().size(), c.answered ? 1u : 0u);
    }
}

TEST(ZovovudBridge, MalformedRequestsAreDroppedWithoutAReply) {
    WindowHarness h;
    h.openServicePage();
    for (const std::string body : {"not json", "[]", R"({"action":"status"})", R"({"id":7,"action":"status"})",
                                   R"({"id":"a"})", R"({"id":"a","action":1})",
                                   R"({"id":"a","action":"status","payload":[]})",
                                   R"({"id":"a","action":"status","payload":"x"})",
                                   R"({"id":"a","action":"status","payload":null})"}) {
        ScriptMessage message = h.messageFromPage({});
        message.body = body;
        h.controller->didReceiveScriptMessage(message);
    }
    h.dispatch.runUntilIdle();
    EXPECT_TRUE(h.view->replies().empty());

    h.post("no-payload", "status");
    EXPECT_EQ(h.repliesTo("no-payload").size(), 1u);
}

TEST(ZovovudBridge, StatusAndRefreshAnswerWithTheIntegrationStatus) {
    WindowHarness h;
    h.openServicePage();
    h.post("s", "status");
    EXPECT_EQ(h.repliesTo("s"), (std::vector<json>{{{"id", "s"}, {"ok", true}, {"result", h.delegate->status}}}));
    EXPECT_TRUE(h.view->statusEvents().empty());

    h.post("r", "refresh");
    EXPECT_EQ(h.repliesTo("r").at(0)["result"], h.delegate->status);
    EXPECT_EQ(h.view->statusEvents(),
              (std::vector<json>{{{"schema", "velmora.zovovud-integrations.v1"}, {"status", h.delegate->status}}}));
    // The event follows the reply.
    EXPECT_EQ(h.view->scripts.back().rfind("window.dispatchEvent(", 0), 0u);

    h.delegate.reset();
    h.post("gone", "status");
    EXPECT_EQ(h.repliesTo("gone").at(0)["result"], json::object());
}

TEST(ZovovudBridge, PublishStatusReachesOnlyTheServicesPages) {
    WindowHarness h;
    h.controller->publishStatus();  // no view yet: nothing is made for it
    EXPECT_EQ(h.viewsMade, 0);
    h.openServicePage("/settings");
    h.controller->publishStatus();
    EXPECT_EQ(h.view->statusEvents().size(), 1u);
    for (std::string url : {std::string("https://127.0.0.1:1/"), "http://127.0.0.1:" + std::to_string(h.service.port()) + "/",
                            std::string("about:blank")}) {
        h.view->setURL(url);
        h.controller->publishStatus();
    }
    EXPECT_EQ(h.view->statusEvents().size(), 1u);
}

TEST(ZovovudBridge, SetIntegrationAcceptsOnlyTheTwoTargetsWithABoolean) {
    struct Case {
        json payload;
        std::optional<std::string> switched;
    };
    std::vector<Case> cases = {
        {{{"target", "Codex"}, {"enabled", true}}, "codex on"},
        {{{"target", "CLAUDE"}, {"enabled", false}}, "claude off"},
        {{{"target", "chatgpt"}, {"enabled", true}}, std::nullopt},
        {{{"target", "codex"}, {"enabled", "true"}}, std::nullopt},
        {{{"target", "codex"}}, std::nullopt},
        {{{"enabled", true}}, std::nullopt},
        {{{"target", 1}, {"enabled", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        WindowHarness h;
        h.openServicePage();
        h.post("i", "set-integration", c.payload);
        auto replies = h.repliesTo("i");
        ASSERT_EQ(replies.size(), 1u);
        if (c.switched) {
            EXPECT_EQ(h.delegate->switches, std::vector<std::string>{*c.switched});
            bool on = c.switched->ends_with(" on");
            EXPECT_EQ(replies[0]["result"],
                      (json{{"accepted", true}, {"target", c.switched->substr(0, c.switched->find(' '))}, {"enabled", on}}));
        } else {
            EXPECT_TRUE(h.delegate->switches.empty());
            EXPECT_EQ(replies[0], h.rejection("That desktop integration is not supported.", "unsupported_integration", "i"));
        }
    }
}

TEST(ZovovudBridge, SignedOutGoesToTheDelegateAndSignedInReachesTheAccountStatus) {
    WindowHarness h;
    h.openServicePage();
    h.post("out", "notify", json{{"type", "signed-out"}});
    EXPECT_EQ(h.delegate->signOuts, 1);
    EXPECT_EQ(h.repliesTo("out").at(0)["result"], (json{{"received", true}}));

    h.post("in", "notify", json{{"type", "signed-in"}});
    EXPECT_EQ(h.repliesTo("in").at(0)["result"], (json{{"received", true}}));
    ASSERT_TRUE(h.pumpUntil([&] { return !h.delegate->accountOutcomes.empty(); }));
    EXPECT_EQ(std::get<BarRemoteAccountStatus>(h.delegate->accountOutcomes[0]), (BarRemoteAccountStatus{true, "ada"}));
    auto requests = h.requestsTo("/api/remote/account");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + kPass);

    h.post("other", "notify", json{{"type", "signed-sideways"}});
    h.pass.reset();
    h.post("no-pass", "notify", json{{"type", "signed-in"}});
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.repliesTo("other").at(0)["result"], (json{{"received", true}}));
    EXPECT_EQ(h.repliesTo("no-pass").at(0)["result"], (json{{"received", true}}));
    EXPECT_EQ(h.requestsTo("/api/remote/account").size(), 1u);
    EXPECT_EQ(h.delegate->accountOutcomes.size(), 1u);
    EXPECT_EQ(h.delegate->signOuts, 1);
}

TEST(ZovovudBridge, AuthenticateAsksTheMemberAndReportsACancel) {
    WindowHarness h;
    h.openServicePage();
    h.post("a", "authenticate");
    EXPECT_EQ(h.authenticator.reasons, std::vector<std::string>{"Unlock Velmora"});
    EXPECT_TRUE(h.repliesTo("a").empty());
    h.authenticator.answer(std::nullopt);
    EXPECT_EQ(h.repliesTo("a").at(0)["result"], (json{{"authenticated", true}}));

    h.post("b", "authenticate");
    h.authenticator.answer(Error("VelmoraZovovudAuthentication", 2, "Unlock was cancelled."));
    EXPECT_EQ(h.repliesTo("b").at(0), h.rejection("Unlock was cancelled.", "authentication_cancelled", "b"));
}

// A page cannot bring a prompt up again the moment the member cancelled one.
TEST(ZovovudBridge, AfterACancelledPromptThePageWaitsAFewSecondsBeforeTheNext) {
    WindowHarness h;
    h.openServicePage();
    h.post("first", "unlock", json{{"appSession", kAppSession}});
    h.authenticator.answer(Error("VelmoraZovovudAuthentication", 2, "Unlock was cancelled."));
    ASSERT_EQ(h.authenticator.reasons.size(), 1u);
    const std::string waitText = "Unlock was cancelled. Try again in a moment.";
    h.post("again", "unlock", json{{"appSession", kAppSession}});
    h.post("ask", "authenticate");
    EXPECT_EQ(h.repliesTo("again").at(0), h.rejection(waitText, "unlock_cancelled", "again"));
    EXPECT_EQ(h.repliesTo("ask").at(0), h.rejection(waitText, "authentication_cancelled", "ask"));
    EXPECT_EQ(h.authenticator.reasons.size(), 1u) << "no prompt during the cool-down";
    ASSERT_EQ(h.dispatch.mainQueue().pendingDelays(), std::vector<double>{3});
    ASSERT_TRUE(h.dispatch.mainQueue().fireNextDelayed());
    h.post("later", "authenticate");
    EXPECT_EQ(h.authenticator.reasons.size(), 2u);
    h.authenticator.answer(std::nullopt);
    EXPECT_EQ(h.repliesTo("later").at(0)["result"], (json{{"authenticated", true}}));
}

TEST(ZovovudBridge, UnlockRefusesABadAppSessionBeforeAnyPrompt) {
    WindowHarness h;
    h.openServicePage();
    std::vector<json> payloads = {json::object(),
                                  {{"appSession", std::string(23, 'a')}},
                                  {{"appSession", std::string(97, 'a')}},
                                  {{"appSession", std::string(30, 'a') + "."}},
                                  {{"appSession", std::string(30, 'a') + "="}},
                                  {{"appSession", std::string(30, 'a') + "\n"}},
                                  {{"appSession", 123456789012345678901234.0}}};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::string id = "u" + std::to_string(i);
        h.post(id, "unlock", payloads[i]);
        EXPECT_EQ(h.repliesTo(id).at(0), h.rejection("That Velmora app session could not be verified.",
                                                     "invalid_app_session", id));
    }
    EXPECT_TRUE(h.authenticator.reasons.empty());
    EXPECT_TRUE(h.service.requests().empty());
}

TEST(ZovovudBridge, UnlockMintsATicketAfterTheMemberConfirms) {
    WindowHarness h;
    h.openServicePage();
    std::string ticket = h.base + "/api/zovovud/session?ticket=t1";
    h.sessionReply = {200, json{{"url", ticket}}.dump()};

    h.post("ok", "unlock", json{{"appSession", kAppSession}});
    ASSERT_EQ(h.authenticator.reasons, std::vector<std::string>{"Unlock Velmora"});
    h.authenticator.answer(std::nullopt);
    ASSERT_TRUE(h.answered("ok"));
    EXPECT_EQ(h.repliesTo("ok").at(0)["result"], (json{{"url", ticket}}));
    auto requests = h.requestsTo("/api/zovovud/session");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(json::parse(requests[0].body), (json{{"action", "unlock"}, {"appSession", kAppSession}}));
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + kPass);
    EXPECT_EQ(requests[0].headers["x-velmora-native"], "macos");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");

    h.post("cancelled", "unlock", json{{"appSession", kAppSession}});
    h.authenticator.answer(Error("VelmoraZovovudAuthentication", 2, "Unlock was cancelled."));
    EXPECT_EQ(h.repliesTo("cancelled").at(0), h.rejection("Unlock was cancelled.", "unlock_cancelled", "cancelled"));
    ASSERT_TRUE(h.dispatch.mainQueue().fireNextDelayed()) << "the cool-down after the cancel";

    h.sessionReply = {403, R"({"error":"This app session has expired.","code":"session_expired"})"};
    h.post("refused", "unlock", json{{"appSession", kAppSession}});
    h.authenticator.answer(std::nullopt);
    ASSERT_TRUE(h.answered("refused"));
    EXPECT_EQ(h.repliesTo("refused").at(0),
              h.rejection("This app session has expired.", "unlock_ticket_failed", "refused"));

    h.pass.reset();
    h.post("no-pass", "unlock", json{{"appSession", kAppSession}});
    h.authenticator.answer(std::nullopt);
    ASSERT_TRUE(h.answered("no-pass"));
    EXPECT_EQ(h.repliesTo("no-pass").at(0),
              h.rejection("Connect Velmora Zovovud to your account first.", "zovovud_account_required", "no-pass"));
    EXPECT_EQ(h.requestsTo("/api/zovovud/session").size(), 2u);
}

TEST(ZovovudBridge, AReplyForAPageThatWentAwayIsNotDelivered) {
    WindowHarness h;
    h.openServicePage();
    h.post("ticket", "unlock", json{{"appSession", kAppSession}});
    h.authenticator.answer(std::nullopt);
    h.view->setURL("about:blank");
    ASSERT_TRUE(h.pumpUntil([&] { return !h.requestsTo("/api/zovovud/session").empty(); }));
    h.dispatch.runUntilIdle();
    EXPECT_TRUE(h.view->replies().empty());
}

TEST(ZovovudBridge, ChatGPTSignInRunsOnlyFromItsSetupPage) {
    WindowHarness h;
    for (std::string path : {"/chatgpt/", "/claude", "/"}) {
        h.openServicePage(path);
        h.post("wrong" + path, "codex-auth", json{{"action", "start"}});
        EXPECT_EQ(h.repliesTo("wrong" + path).at(0),
                  h.rejection("Open ChatGPT setup to continue.", "onboarding_required", "wrong" + path));
    }
    EXPECT_TRUE(h.chatGPT->actions.empty());

    h.openServicePage("/chatgpt");
    h.chatGPT->answers.push_back(json{{"status", "pending"}, {"authURL", "https://auth.openai.com/oauth/authorize?x=1"}});
    h.post("start", "codex-auth", json{{"action", "start"}});
    ASSERT_TRUE(h.answered("start"));
    EXPECT_EQ(h.repliesTo("start").at(0)["result"], (json{{"status", "pending"}}));
    EXPECT_EQ(h.browser, std::vector<std::string>{"https://auth.openai.com/oauth/authorize?x=1"});

    h.openServicePage("/chatgpt.html");
    h.chatGPT->answers.push_back(json{{"status", "pending"}, {"authURL", "https://evil.example/authorize"}});
    h.post("foreign", "codex-auth", json{{"action", "start"}});
    ASSERT_TRUE(h.answered("foreign"));
    EXPECT_EQ(h.repliesTo("foreign").at(0)["result"], (json{{"status", "pending"}}));
    EXPECT_EQ(h.browser.size(), 1u);

    h.chatGPT->answers.push_back(Error("VelmoraChatGPTOnboarding", 1, "ChatGPT sign-in was cancelled or expired."));
    h.post("failed", "codex-auth");
    ASSERT_TRUE(h.answered("failed"));
    EXPECT_EQ(h.repliesTo("failed").at(0),
              h.rejection("ChatGPT sign-in was cancelled or expired.", "codex_signin_failed", "failed"));
    EXPECT_EQ(h.chatGPT->actions, (std::vector<std::string>{"start", "start", ""}));
}

TEST(ZovovudBridge, ClaudeSignInRunsOnlyFromItsSetupPage) {
    WindowHarness h;
    h.openServicePage("/chatgpt");
    h.post("wrong", "claude-auth", json{{"action", "status"}});
    EXPECT_EQ(h.repliesTo("wrong").at(0),
              h.rejection("Open Claude Code setup to continue.", "onboarding_required", "wrong"));

    h.openServicePage("/claude");
    h.claude->answers.push_back(json{{"status", "signed-in"}, {"authURL", "https://auth.openai.com/x"}});
    h.post("ok", "claude-auth", json{{"action", "status"}});
    ASSERT_TRUE(h.answered("ok"));
    EXPECT_EQ(h.repliesTo("ok").at(0)["result"], (json{{"status", "signed-in"}, {"authURL", "https://auth.openai.com/x"}}));
    EXPECT_TRUE(h.browser.empty());

    h.openServicePage("/claude.html");
    h.claude->answers.push_back(Error("VelmoraClaudeSubscription", 1, "That sign-in action is unavailable."));
    h.post("failed", "claude-auth", json{{"action", "stop"}});
    ASSERT_TRUE(h.answered("failed"));
    EXPECT_EQ(h.repliesTo("failed").at(0),
              h.rejection("That sign-in action is unavailable.", "claude_signin_failed", "failed"));
    EXPECT_EQ(h.claude->actions, (std::vector<std::string>{"status", "stop"}));
}

TEST(ZovovudBridge, AnyOtherActionIsRefused) {
    WindowHarness h;
    h.openServicePage();
    for (std::string action : {"Status", "open", ""}) {
        h.post("x" + action, action);
        EXPECT_EQ(h.repliesTo("x" + action).at(0),
                  h.rejection("That Velmora Zovovud action is not supported.", "unsupported_action", "x" + action));
    }
}

TEST(ZovovudBridge, WorkStillQueuedWhenTheWindowGoesIsDropped) {
    WindowHarness h;
    h.openServicePage("/chatgpt");
    h.post("late", "codex-auth", json{{"action", "status"}});
    h.controller->startSession();
    h.controller.reset();
    h.dispatch.runUntilIdle();
    EXPECT_TRUE(h.chatGPT->actions.empty());
    EXPECT_TRUE(h.service.requests().empty());
}

}  // namespace
}  // namespace velmora
