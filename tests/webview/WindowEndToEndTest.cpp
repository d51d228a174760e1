// The window controller with the real WebKitGTK view and its web-process
// extension, against a loopback HTTPS service: the page's own calls through
// the injected script, answered by the controller, back in the page.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "app/OnboardingURL.hpp"
#include "desktop/DesktopSession.hpp"
#include "desktop/GtkWebView.hpp"
#include "remote/VelmoraRemotePairingAPI.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestPlatform.hpp"
#include "window/VelmoraZovovudWindowController.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using nlohmann::json;

const std::string kPass = "vlm_guest_window";

// The controller's own requests go to the service's twin in plain HTTP; the
// web view talks to the HTTPS one. Both answer from the same handler.
class HttpsToTwin final : public HttpClient {
public:
    HttpsToTwin(HttpClient& real, std::string httpsBase, std::string httpBase)
        : real_(real), https_(std::move(httpsBase)), http_(std::move(httpBase)) {}
    HttpResponse send(const HttpRequest& request) override {
        HttpRequest plain = request;
        if (plain.url.rfind(https_, 0) == 0) plain.url.replace(0, https_.size(), http_);
        return real_.send(plain);
    }

private:
    HttpClient& real_;
    std::string https_;
    std::string http_;
};

struct RecordingDelegate final : VelmoraZovovudWindowDelegate {
    json zovovudIntegrationStatus() override { return {{"codex", {{"state", "off"}}}}; }
    void zovovudSetIntegration(const std::string& target, bool enabled) override {
        switches.push_back(target + (enabled ? " on" : " off"));
    }
    void zovovudDidRequestSignOut() override { ++signOuts; }
    void zovovudAccountStatusDidArrive(const std::variant<BarRemoteAccountStatus, Error>& outcome) override {
        accountOutcomes.push_back(outcome);
    }
    std::vector<std::string> switches;
    int signOuts = 0;
    std::vector<std::variant<BarRemoteAccountStatus, Error>> accountOutcomes;
};

struct AnsweringSignInFlow final : SignInFlow {
    explicit AnsweringSignInFlow(json answer) : answer(std::move(answer)) {}
    json perform(const std::string& action) override {
        std::lock_guard lock(mutex);
        actions.push_back(action);
        return answer;
    }
    void reset() override {}
    json answer;
    std::mutex mutex;
    std::vector<std::string> actions;
};

// Approves every prompt, from the test's loop rather than inside the call.
struct ApprovingAuthenticator final : DeviceAuthenticator {
    void authenticate(const std::string& reason, std::function<void(std::optional<Error>)> completion) override {
        reasons.push_back(reason);
        pending.push_back(std::move(completion));
    }
    void answerAll() {
        while (!pending.empty()) {
            auto completion = std::move(pending.front());
            pending.pop_front();
            completion(std::nullopt);
        }
    }
    std::vector<std::string> reasons;
    std::deque<std::function<void(std::optional<Error>)>> pending;
};

CannedResponse page(const std::string& body) {
    return {200, "<!doctype html><html><head><title>Velmora</title><style>body{font:17px system-ui,sans-serif;"
                 "margin:0;padding:48px;background:#f6f4ef;color:#1d1b16} pre{font-size:13px}</style></head><body>" +
                     body + "</body></html>",
            {{"Content-Type", "text/html; charset=utf-8"}}};
}

// Calls each bridge method in turn and shows what came back.
constexpr const char* kBridgePage = R"(<h1>Signed in</h1><p>Every bridge method, called by the page:</p><pre id="out"></pre>
<script>
window.results = {};
window.statusEvents = [];
addEventListener('velmora:desktop-status', (event) => statusEvents.push(event.detail));
async function run(name, call) {
  try { results[name] = {ok: true, value: await call()}; }
  catch (error) { results[name] = {ok: false, error: error.message, code: error.code}; }
  document.getElementById('out').textContent = JSON.stringify(results, null, 1);
}
addEventListener('load', async () => {
  const bridge = window.VelmoraZovovud;
  await run('status', () => bridge.status());
  await run('refresh', () => bridge.refresh());
  await run('setCodex', () => bridge.setIntegration('Codex', true));
  await run('setChatGPT', () => bridge.setIntegration('chatgpt', true));
  await run('setStringEnabled', () => bridge.setIntegration('claude', 'true'));
  await run('notifySignedOut', () => bridge.notify('signed-out'));
  await run('notifySignedIn', () => bridge.notify('signed-in'));
  await run('codexAuthHere', () => bridge.codexAuth('status'));
  await run('claudeAuthHere', () => bridge.claudeAuth('status'));
  await run('authenticate', () => bridge.authenticate());
  await run('unlockShort', () => bridge.unlock('short'));
  await run('unlock', () => bridge.unlock('AbCdEfGhIjKlMnOpQrStUvWx_-12'));
  results.shell = window.__VELMORA_NATIVE_SHELL__;
  results.done = true;
});
</script>)";

constexpr const char* kChatGPTPage = R"(<h1>ChatGPT</h1><script>
window.results = {};
addEventListener('load', async () => {
  try { results.start = {ok: true, value: await VelmoraZovovud.codexAuth('start')}; }
  catch (error) { results.start = {ok: false, error: error.message, code: error.code}; }
  try { results.claude = {ok: true, value: await VelmoraZovovud.claudeAuth('start')}; }
  catch (error) { results.claude = {ok: false, error: error.message, code: error.code}; }
  results.done = true;
});
</script>)";

class WindowEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    WindowEndToEndTest() {
        auto handler = [this](const RecordedRequest& request) { return serve(request); };
        service = std::make_unique<LoopbackHttpsServer>(certificate, handler);
        twin = std::make_unique<LoopbackHttpServer>(handler);
        base = service->baseURL();
        front = std::make_unique<HttpsToTwin>(t.http, base, twin->baseURL());
        platform = std::make_unique<Platform>(Platform{dispatch, t.clock, t.processes, t.files, t.applications,
                                                       t.environment, t.commands, *front, t.webSockets,
                                                       t.platform.config});

        VelmoraZovovudWindowController::Dependencies d;
        d.serviceBaseURL = base;
        d.cliGatewayBaseURL = base;
        d.delegate = delegate;
        d.resolveAccessToken = [] { return std::optional<std::string>(kPass); };
        d.resolveOrIssueAccessToken = [] { return std::optional<std::string>(kPass); };
        d.accountStatus = [this](const std::string& token, auto completion) {
            VelmoraRemotePairingAPI::accountStatus(
                *platform, token,
                [completion](const VelmoraRemotePairingAPI::AccountStatusResult& result) { completion(result); });
        };
        d.chatGPTSignIn = chatGPT;
        d.claudeSignIn = claude;
        d.authorizationURL = [](const std::string& text) -> std::optional<std::string> {
            if (text.rfind("https://auth.openai.com/", 0) == 0) return text;
            return std::nullopt;
        };
        d.onboardingURL = [this](const std::string& url) { return velmora::onboardingURL(url, base); };
        d.authenticator = &authenticator;
        d.applicationVersion = "1.4.2";
        d.openInBrowser = [this](const std::string& url) { browser.push_back(url); };
        d.dataFolder = t.homePath() + "/Library/Application Support/Velmora Zovovud/WebKit";
        d.makeWebView = [this](WebViewEvents& events, const WebViewSettings& settings) {
            GtkWebViewOptions options{VELMORA_WEB_EXTENSIONS_DIR, certificate.certificatePEM(), {"127.0.0.1"}};
            auto made = std::make_unique<GtkWebView>(events, settings, options);
            view = made.get();
            return made;
        };
        controller = VelmoraZovovudWindowController::create(*platform, std::move(d));
    }
    ~WindowEndToEndTest() override {
        controller.reset();
        dispatch.runUntilIdle();
    }

    CannedResponse serve(const RecordedRequest& request) {
        std::string path = request.path.substr(0, request.path.find('?'));
        if (request.method == "POST" && path == "/api/zovovud/session") {
            auto body = json::parse(request.body, nullptr, false);
            if (body.is_object() && body.value("action", "") == "unlock") {
                return {200, json{{"url", base + "/api/zovovud/session?ticket=unlock"}}.dump()};
            }
            std::lock_guard lock(mutex);
            return sessionReply;
        }
        if (path == "/api/zovovud/session") {
            if (request.path.find("ticket=unlock") != std::string::npos) return {200, R"({"unlocked":true})"};
            return {302, "", {{"Location", "/bridge.html"}, {"Content-Type", "text/html"}}};
        }
        if (path == "/api/cli/v1/device-link") return {201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX"})"};
        if (path == "/api/account/session") return {200, R"({"ok":false})"};
        if (path == "/api/remote/account") return {200, R"({"signedIn":true,"username":"ada"})"};
        if (path == "/bridge.html") return page(kBridgePage);
        if (path == "/chatgpt") return page(kChatGPTPage);
        if (path == "/") return page("<h1>Signed out</h1><p>Sign in to Velmora.</p>");
        return {404, ""};
    }

    // Runs the controller's queues and the toolkit's loop on this thread
    // until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 60) {
        return iterateUntil(
            [&] {
                dispatch.runUntilIdle();
                authenticator.answerAll();
                return condition();
            },
            seconds);
    }
    std::optional<json> evaluate(const std::string& script) {
        auto outcome = std::make_shared<std::pair<bool, std::optional<json>>>();
        view->evaluateJavaScript(script, [outcome](std::optional<json> value) {
            outcome->second = std::move(value);
            outcome->first = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return outcome->first; })) << script;
        return outcome->second;
    }
    json pageResultsWhenDone() {
        json results;
        EXPECT_TRUE(pumpUntil([&] {
            auto value = evaluate("window.results && window.results.done ? window.results : null");
            if (value && value->is_object()) results = *value;
            return results.is_object();
        })) << "the page did not finish";
        return results;
    }
    void takeScreenshot(const std::string& name) {
        std::string folder = std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots";
        std::filesystem::create_directories(folder);
        // Two animation frames of the page's process after now, then a paint of the window.
        evaluate("window.__framesDrawn = false;"
                 "requestAnimationFrame(() => requestAnimationFrame(() => { window.__framesDrawn = true; })), true");
        ASSERT_TRUE(pumpUntil([&] { return evaluate("window.__framesDrawn") == json(true); }));
        ASSERT_TRUE(waitForPaint(GTK_WIDGET(view->window())));
        ASSERT_TRUE(waitForPaint(GTK_WIDGET(view->window())));
        screenshot({GTK_WIDGET(view->window())}, folder + "/" + name);
    }

    SelfSignedCertificate certificate;
    TestPlatform t;
    ManualDispatch dispatch;
    std::unique_ptr<LoopbackHttpsServer> service;
    std::unique_ptr<LoopbackHttpServer> twin;
    std::string base;
    std::unique_ptr<HttpsToTwin> front;
    std::unique_ptr<Platform> platform;
    std::mutex mutex;
    CannedResponse sessionReply;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<AnsweringSignInFlow> chatGPT = std::make_shared<AnsweringSignInFlow>(
        json{{"status", "signed-in"}, {"authURL", "https://auth.openai.com/authorize?x=1"}});
    std::shared_ptr<AnsweringSignInFlow> claude = std::make_shared<AnsweringSignInFlow>(json{{"status", "signed-in"}});
    ApprovingAuthenticator authenticator;
    std::vector<std::string> browser;
    GtkWebView* view = nullptr;
    std::shared_ptr<VelmoraZovovudWindowController> controller;
};

TEST_F(WindowEndToEndTest, TheSignedInPageCallsEveryBridgeMethodAndGetsItsReplies) {
    sessionReply = {200, json{{"url", base + "/api/zovovud/session?token=one-time"}}.dump()};
    controller->showWindow();
    controller->startSession();
    json results = pageResultsWhenDone();
    EXPECT_EQ(view->url(), base + "/bridge.html");
    EXPECT_FALSE(controller->sessionBootstrapInFlight());

    json status = {{"codex", {{"state", "off"}}}};
    EXPECT_EQ(results["status"], (json{{"ok", true}, {"value", status}}));
    EXPECT_EQ(results["refresh"], (json{{"ok", true}, {"value", status}}));
    EXPECT_EQ(results["setCodex"],
              (json{{"ok", true}, {"value", {{"accepted", true}, {"target", "codex"}, {"enabled", true}}}}));
    json unsupported = {{"ok", false}, {"error", "That desktop integration is not supported."},
                        {"code", "unsupported_integration"}};
    EXPECT_EQ(results["setChatGPT"], unsupported);
    // The page's script sends `enabled` as true only for true itself.
    EXPECT_EQ(results["setStringEnabled"],
              (json{{"ok", true}, {"value", {{"accepted", true}, {"target", "claude"}, {"enabled", false}}}}));
    EXPECT_EQ(results["notifySignedOut"], (json{{"ok", true}, {"value", {{"received", true}}}}));
    EXPECT_EQ(results["notifySignedIn"], (json{{"ok", true}, {"value", {{"received", true}}}}));
    EXPECT_EQ(results["codexAuthHere"], (json{{"ok", false}, {"error", "Open ChatGPT setup to continue."},
                                              {"code", "onboarding_required"}}));
    EXPECT_EQ(results["claudeAuthHere"], (json{{"ok", false}, {"error", "Open Claude Code setup to continue."},
                                               {"code", "onboarding_required"}}));
    EXPECT_EQ(results["authenticate"], (json{{"ok", true}, {"value", {{"authenticated", true}}}}));
    EXPECT_EQ(results["unlockShort"], (json{{"ok", false}, {"error", "That Velmora app session could not be verified."},
                                            {"code", "invalid_app_session"}}));
    EXPECT_EQ(results["unlock"], (json{{"ok", true}, {"value", {{"unlocked", true}}}}));
    EXPECT_EQ(results["shell"], (json{{"platform", "macos"}, {"version", "1.4.2"}}));

    EXPECT_EQ(delegate->switches, (std::vector<std::string>{"codex on", "claude off"}));
    EXPECT_EQ(delegate->signOuts, 1);
    EXPECT_TRUE(pumpUntil([&] { return delegate->accountOutcomes.size() == 1; }));
    EXPECT_EQ(authenticator.reasons, (std::vector<std::string>{"Unlock Velmora", "Unlock Velmora"}));
    // The page heard the status pushed after the page loaded and after "refresh".
    auto events = evaluate("window.statusEvents.length");
    ASSERT_TRUE(events && events->is_number());
    EXPECT_GE(events->get<int>(), 1);
    takeScreenshot("window-signed-in.png");
}

TEST_F(WindowEndToEndTest, TheChatGPTPageSignsInAndOpensTheSignInPageInTheBrowser) {
    sessionReply = {200, json{{"url", base + "/api/zovovud/session?token=one-time"}}.dump()};
    controller->showWindow();
    controller->startSession();
    ASSERT_TRUE(pumpUntil([&] { return view->url() == base + "/bridge.html"; }));
    view->load(base + "/chatgpt", true, std::chrono::seconds(60));
    json results = pageResultsWhenDone();
    EXPECT_EQ(results["start"], (json{{"ok", true}, {"value", {{"status", "signed-in"}}}}));
    EXPECT_EQ(browser, std::vector<std::string>{"https://auth.openai.com/authorize?x=1"});
    EXPECT_EQ(chatGPT->actions, std::vector<std::string>{"start"});
    EXPECT_EQ(results["claude"], (json{{"ok", false}, {"error", "Open Claude Code setup to continue."},
                                       {"code", "onboarding_required"}}));
}

TEST_F(WindowEndToEndTest, SignedOutAndReconnectPages) {
    sessionReply = {401, R"({"error":"Sign in again."})"};
    controller->showWindow();
    controller->startSession();
    ASSERT_TRUE(pumpUntil([&] { return view->url() == base + "/" && !controller->sessionBootstrapInFlight(); }));
    ASSERT_TRUE(pumpUntil([&] { return evaluate("document.body && document.body.innerText.includes('Signed out')") == json(true); }));
    takeScreenshot("window-signed-out.png");

    // A session the service cannot open yet: the device link, then an account
    // session that does not answer ok, then the reconnect page.
    sessionReply = {409, R"({"error":"Link this computer.","code":"device_link_required"})"};
    controller->startSession();
    ASSERT_TRUE(pumpUntil([&] {
        return evaluate("document.body && document.body.innerText.includes('Let’s reconnect.')") == json(true);
    }));
    EXPECT_FALSE(controller->awaitingSessionRedirect());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->webView())));
    takeScreenshot("window-reconnect.png");
}

}  // namespace
}  // namespace velmora
