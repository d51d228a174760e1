// The window controller with the real WebKitGTK view and its web-process
// extension, against a loopback HTTPS service: the page's own calls through
// the injected script, answered by the controller, back in the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "app/OnboardingURL.hpp"
#include "support/ChatTestSupport.hpp"
#include "chat/VelmoraChatGPTOnboarding.hpp"
#include "chat/VelmoraClaudeOnboarding.hpp"
#include "support/gtk/DesktopSession.hpp"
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
    json zovovudIntegrationStatus() override {
        json status = {{"codex", {{"state", "off"}}}};
        if (!remote.is_null()) status["remote"] = remote;
        return status;
    }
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
    json remote;  // this computer's connection, when set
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

// Answers every prompt with `refusal` (approves without one), from the
// test's loop rather than inside the call.
struct ApprovingAuthenticator final : DeviceAuthenticator {
    void authenticate(const std::string& reason, std::function<void(std::optional<Error>)> completion) override {
        reasons.push_back(reason);
        pending.push_back(std::move(completion));
    }
    void answerAll() {
        while (!pending.empty()) {
            auto completion = std::move(pending.front());
            pending.pop_front();
            completion(refusal);
        }
    }
    std::optional<Error> refusal;
    std::vector<std::string> reasons;
    std::deque<std::function<void(std::optional<Error>)>> pending;
};

// The real view, every script the controller has it run written down.
class RecordingWebView final : public WebView {
public:
    RecordingWebView(std::unique_ptr<GtkWebView> view, std::vector<std::string>& scripts)
        : view_(std::move(view)), scripts_(scripts) {}
    void load(const std::string& url, bool ignoreCache, std::chrono::seconds timeout) override {
        view_->load(url, ignoreCache, timeout);
    }
    void loadHTML(const std::string& html, const std::string& baseURL) override { view_->loadHTML(html, baseURL); }
    void evaluateJavaScript(const std::string& script,
                            std::function<void(std::optional<json>)> completion) override {
        scripts_.push_back(script);
        view_->evaluateJavaScript(script, std::move(completion));
    }
    std::string url() const override { return view_->url(); }
    void setHidden(bool hidden) override { view_->setHidden(hidden); }
    void show() override { view_->show(); }
    void confirm(const std::string& message, std::function<void(bool)> answer) override {
        view_->confirm(message, std::move(answer));
    }

private:
    std::unique_ptr<GtkWebView> view_;
    std::vector<std::string>& scripts_;
};

// The controller as the view's events, with its navigation decisions and the
// new windows the page asked for written down.
class RecordingEvents final : public WebViewEvents {
public:
    explicit RecordingEvents(WebViewEvents& controller) : controller_(controller) {}
    void didReceiveScriptMessage(const ScriptMessage& message) override { controller_.didReceiveScriptMessage(message); }
    NavigationPolicy decidePolicyForNavigation(const NavigationRequest& request) override {
        auto policy = controller_.decidePolicyForNavigation(request);
        decisions.emplace_back(request.url.value_or(""), policy);
        return policy;
    }
    void didFinishNavigation() override { controller_.didFinishNavigation(); }
    void didFailNavigation() override { controller_.didFailNavigation(); }
    void didRequestNewWindow(const NavigationRequest& request) override {
        newWindows.push_back(request.url.value_or(""));
        controller_.didRequestNewWindow(request);
    }
    void runConfirmPanel(const std::string& message, const std::string& frameURL,
                         std::function<void(bool)> answer) override {
        controller_.runConfirmPanel(message, frameURL, std::move(answer));
    }
    std::optional<NavigationPolicy> decisionFor(const std::string& url) const {
        for (const auto& [decided, policy] : decisions) {
            if (decided == url) return policy;
        }
        return std::nullopt;
    }

    std::vector<std::pair<std::string, NavigationPolicy>> decisions;
    std::vector<std::string> newWindows;

private:
    WebViewEvents& controller_;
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

// Follows every link on it when the test clicks it.
std::string linksPage(const std::string& base, const std::string& otherPort) {
    return "<h1>Links</h1><ul>"
           "<li><a id='tel' href='tel:+15551234567'>Call</a>"
           "<li><a id='http' href='http://example.invalid/plain'>Plain web</a>"
           "<li><a id='mailto' href='mailto:member@example.com'>Mail</a>"
           "<li><a id='otherHost' href='https://example.invalid/other'>Another host</a>"
           "<li><a id='otherPort' href='" + otherPort + "'>Another port</a>"
           "<li><a id='service' href='" + base + "/next.html'>Next</a>"
           "<li><a id='blank' href='about:blank'>Blank</a>"
           "<li><a id='newTel' target='_blank' href='tel:+15551234567'>Call in a new window</a>"
           "<li><a id='newService' target='_blank' href='" + base + "/next.html?tab'>Next in a new window</a>"
           "</ul>";
}

// Targets a page may ask a new window for: only web, mail and telephone
// addresses reach the desktop, each once.
const struct {
    const char* url;
    bool handedOn;
} kNewWindowTargets[] = {
    {"ghelp:gnome-help", false},
    {"help:gnome-help/files", false},
    {"smb://server.invalid/share", false},
    {"sftp://member@server.invalid/home", false},
    {"vscode://file/home/member/.bashrc", false},
    {"file:///etc/passwd", false},
    {"velmora-custom:run?what=anything", false},
    {"https://example.invalid/tab", true},
    {"http://example.invalid/tab", true},
    {"mailto:member@example.com", true},
    {"tel:+15551234567", true},
};

std::string newWindowsPage() {
    std::string links = "<h1>New windows</h1><ul>";
    int index = 0;
    for (const auto& target : kNewWindowTargets) {
        links += "<li><a class='target' target='_blank' id='t" + std::to_string(index++) + "' href='" + target.url +
                 "'>" + target.url + "</a>";
    }
    return links + "<li><a id='last' target='_blank' href='https://example.invalid/last'>Last</a></ul>";
}

// Everything a page can do on its own to reach another origin, none of it
// asked for by the member, one step per load (a later navigation of the page
// would take the place of one not yet decided): frames, a script's click, a
// pop-up, a redirect of the page itself.
std::string unaskedPage(const std::string& query) {
    std::string step;
    if (query == "step=frames") {
        return "<h1>Frames</h1><iframe src='https://example.invalid/frame'></iframe>"
               "<iframe src='http://example.invalid/frame'></iframe>";
    }
    if (query == "step=click") step = "document.getElementById('link').click();";
    if (query == "step=mailto") step = "window.open('https://example.invalid/popup'); location.href = 'mailto:member@example.com';";
    if (query == "step=redirect") step = "location.href = 'https://example.invalid/redirected';";
    return "<h1>Unasked</h1><a id='link' href='https://example.invalid/clicked-by-script'>Link</a>"
           "<script>addEventListener('load', () => { " + step + " });</script>";
}

// A page that tries to read the member's files through every way a page has.
std::string filesPage(const std::string& home) {
    std::string credentials = "file://" + home + "/.velmora/credentials";
    return "<h1>Files</h1><script>window.results = {};"
           "const target = " + json(credentials).dump() + ";"
           "async function tryFetch() { try { const r = await fetch(target); return await r.text(); }"
           "  catch (error) { return 'refused'; } }"
           "function tryXHR() { return new Promise((resolve) => { try { const x = new XMLHttpRequest();"
           "  x.open('GET', target); x.onload = () => resolve(x.responseText || 'empty');"
           "  x.onerror = () => resolve('refused'); x.send(); } catch (error) { resolve('refused'); } }); }"
           // A frame's document, read whenever (if ever) it loads.
           "function tryFrame() { const f = document.createElement('iframe'); results.frame = 'no load';"
           "  f.onload = () => { try { results.frame = f.contentDocument ? f.contentDocument.body.innerText : 'opaque'; }"
           "    catch (error) { results.frame = 'opaque'; } };"
           "  f.src = target; document.body.appendChild(f); }"
           "addEventListener('load', async () => {"
           "  tryFrame(); results.fetch = await tryFetch(); results.xhr = await tryXHR();"
           "  results.done = true; });</script>";
}

// Posts a status request straight to the handler, under the id in its query
// ("frame-srcdoc" without one), then tells its parent (or itself) it tried.
constexpr const char* kPostScript =
    "const id = new URLSearchParams(location.search).get('id') || 'frame-srcdoc';"
    "try { window.webkit.messageHandlers.velmoraZovovud.postMessage({id: id, action: 'status', payload: {}}); }"
    "catch (error) {}"
    "window.__posted = true; parent.postMessage(id, '*');";
const std::string kPosterPage = std::string("<h1>Poster</h1><script>") + kPostScript + "</script>";

// Empty when the process has gone.
std::string procText(const std::string& path) { return readFile(path); }

std::string procField(pid_t pid, const std::string& field) {
    std::string status = procText("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("\n" + field + ":");
    if (at == std::string::npos) return {};
    at += field.size() + 2;
    auto end = status.find('\n', at);
    std::string value = status.substr(at, end - at);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

std::string commandOf(pid_t pid) {
    std::string comm = procText("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// The processes between `pid` and this test process, `pid` first; empty
// when `pid` does not descend from it.
std::vector<pid_t> ancestryBelowUs(pid_t pid) {
    std::vector<pid_t> chain;
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
        if (pid == getpid()) return chain;
        chain.push_back(pid);
        pid = std::atoi(procField(pid, "PPid").c_str());
    }
    return {};
}

// WebKit's page processes started for this test.
std::vector<pid_t> ourWebProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || commandOf(pid).rfind("WebKitWebProces", 0) != 0) continue;
        if (!ancestryBelowUs(pid).empty()) found.push_back(pid);
    }
    return found;
}

std::string namespaceOf(const std::string& pid, const char* kind) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, error);
    return error ? std::string() : target.string();
}

class WindowEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    WindowEndToEndTest() {
        auto handler = [this](const RecordedRequest& request) { return serve(request); };
        service = std::make_unique<LoopbackHttpsServer>(certificate, handler);
        twin = std::make_unique<LoopbackHttpServer>(handler);
        base = service->baseURL();
        unlockReply = {200, json{{"url", base + "/api/zovovud/session?ticket=unlock"}}.dump()};
        front = std::make_unique<HttpsToTwin>(t.http, base, twin->baseURL());
        platform = std::make_unique<Platform>(Platform{dispatch, t.clock, t.processes, t.files, t.applications,
                                                       t.environment, t.commands, *front, t.webSockets,
                                                       t.platform.config});
        controller = VelmoraZovovudWindowController::create(*platform, dependencies());
    }
    ~WindowEndToEndTest() override {
        controller.reset();
        dispatch.runUntilIdle();
    }

    VelmoraZovovudWindowController::Dependencies dependencies() {
        VelmoraZovovudWindowController::Dependencies d;
        d.serviceBaseURL = base;
        d.cliGatewayBaseURL = base;
        d.delegate = delegate;
        d.resolveAccessToken = [this] { return hasPass ? std::optional<std::string>(kPass) : std::nullopt; };
        d.resolveOrIssueAccessToken = [this] { return hasPass ? std::optional<std::string>(kPass) : std::nullopt; };
        d.accountStatus = [this](const std::string& token, auto completion) {
            VelmoraRemotePairingAPI::accountStatus(
                *platform, token,
                [completion](const VelmoraRemotePairingAPI::AccountStatusResult& result) { completion(result); });
        };
        d.chatGPTSignIn = chatGPT;
        d.claudeSignIn = claude;
        d.authorizationURL = VelmoraChatGPTOnboarding::authorizationURL;
        d.onboardingURL = [this](const std::string& url) { return velmora::onboardingURL(url, base); };
        d.authenticator = &authenticator;
        d.applicationVersion = "1.4.2";
        d.openInBrowser = [this](const std::string& url) { browser.push_back(url); };
        d.dataFolder = t.homePath() + "/Library/Application Support/Velmora Zovovud/WebKit";
        d.makeWebView = [this](WebViewEvents& events, const WebViewSettings& settings) {
            GtkWebViewOptions options{VELMORA_WEB_EXTENSIONS_DIR, certificate.certificatePEM(), {"127.0.0.1"}};
            recorders.push_back(std::make_unique<RecordingEvents>(events));
            recorder = recorders.back().get();
            auto made = std::make_unique<GtkWebView>(*recorder, settings, options);
            view = made.get();
            return std::make_unique<RecordingWebView>(std::move(made), scripts);
        };
        return d;
    }
    // A new controller (and, once used, a new view) with some dependencies changed.
    void remake(const std::function<void(VelmoraZovovudWindowController::Dependencies&)>& change) {
        controller.reset();
        dispatch.runUntilIdle();
        view = nullptr;
        recorder = nullptr;
        auto d = dependencies();
        change(d);
        controller = VelmoraZovovudWindowController::create(*platform, std::move(d));
    }

    CannedResponse serve(const RecordedRequest& request) {
        std::string path = request.path.substr(0, request.path.find('?'));
        std::lock_guard lock(mutex);
        if (path != "/favicon.ico") requests.push_back(request.method + " " + path);
        if (request.method == "POST" && path == "/api/zovovud/session") {
            auto body = json::parse(request.body, nullptr, false);
            if (body.is_object() && body.value("action", "") == "unlock") return unlockReply;
            return sessionReply;
        }
        if (path == "/api/zovovud/session") {
            if (request.path.find("ticket=unlock") != std::string::npos) return ticketReply;
            return {302, "", {{"Location", landing}, {"Content-Type", "text/html"}}};
        }
        if (path == "/api/cli/v1/device-link") return deviceLinkReply;
        if (path == "/api/account/session") return accountSessionReply;
        if (path == "/api/remote/account") return {200, R"({"signedIn":true,"username":"ada"})"};
        if (path == "/bridge.html") return page(kBridgePage);
        if (path == "/chatgpt") return page(kChatGPTPage);
        if (path == "/home.html") return page("<h1>Signed in</h1><p>Home.</p>");
        if (path == "/links.html") return page(linksPage(base, otherPortURL()));
        if (path == "/next.html") return page("<h1>Next</h1>");
        if (path == "/poster.html") return page(kPosterPage);
        if (path == "/frames.html") {
            return page("<h1>Frames</h1><script>window.tried = [];"
                        "addEventListener('message', (event) => tried.push(event.data));</script>"
                        "<iframe src='/poster.html?id=frame-same'></iframe>"
                        "<iframe srcdoc=\"<script>" + std::string(kPostScript) + "</script>\"></iframe>");
        }
        if (path == "/new-windows.html") return page(newWindowsPage());
        if (path == "/unasked.html") {
            auto question = request.path.find('?');
            return page(unaskedPage(question == std::string::npos ? "" : request.path.substr(question + 1)));
        }
        if (path == "/downloads.html") {
            return page("<h1>Downloads</h1><a id='attachment' href='/report.bin'>Report</a> "
                        "<a id='named' download='report.bin' href='/report.bin?named'>Save the report</a>");
        }
        if (path == "/report.bin") {
            return {200, std::string(4096, 'x'),
                    {{"Content-Type", "application/octet-stream"},
                     {"Content-Disposition", "attachment; filename=\"report.bin\""}}};
        }
        if (path == "/files.html") return page(filesPage(t.homePath()));
        if (path == "/chatgpt.html" || path == "/chatgpt/") return page("<h1>ChatGPT setup</h1>");
        if (path == "/claude") return page("<h1>Claude Code setup</h1>");
        if (path == "/") return page("<h1>Signed out</h1><p>Sign in to Velmora.</p>");
        return {404, ""};
    }
    // The service's host on a port that is not its own (nor one WebKit never loads).
    std::string otherPortURL() const {
        return "https://127.0.0.1:" + std::to_string(service->port() == 8443 ? 8444 : 8443) + "/other";
    }
    std::vector<std::string> takeRequests() {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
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
    // The view shows the service page at `path` (with its query), loaded to
    // its end, with the bridge in it.
    bool shows(const std::string& path) {
        // The view's URL changes when a load starts; the document's when it commits.
        return view && view->url() == base + path &&
               evaluate("location.href === " + json(base + path).dump() +
                        " && document.readyState === 'complete' && typeof window.VelmoraZovovud === 'object'") ==
                   json(true);
    }
    void open(const std::string& path) {
        view->load(base + path, true, std::chrono::seconds(60));
        ASSERT_TRUE(pumpUntil([&] { return shows(path); })) << path;
    }
    bool showsText(const std::string& text) {
        return evaluate("document.body !== null && document.body.innerText.includes(" + json(text).dump() + ")") ==
               json(true);
    }
    // The page calls `expression` (a promise) and the test gets how it settled.
    json call(const std::string& expression) {
        std::string key = "call" + std::to_string(++calls);
        evaluate("window.__calls = window.__calls || {}; (async () => {"
                 " try { __calls." + key + " = {ok: true, value: await (" + expression + ")}; }"
                 " catch (error) { __calls." + key + " = {ok: false, error: error.message, code: error.code}; }"
                 "})(), true");
        json outcome;
        EXPECT_TRUE(pumpUntil([&] {
            auto value = evaluate("window.__calls && window.__calls." + key + " || null");
            if (value && value->is_object()) outcome = *value;
            return outcome.is_object();
        })) << expression;
        return outcome;
    }
    // Signs in with a session that redirects to `path`.
    void signInTo(const std::string& path) {
        sessionReply = {200, json{{"url", base + "/api/zovovud/session?token=one-time"}}.dump()};
        landing = path;
        controller->showWindow();
        controller->startSession();
        ASSERT_TRUE(pumpUntil([&] { return shows(path) && !controller->sessionBootstrapInFlight(); })) << path;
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

    // The page's heading as the screen shows it, against the page's
    // background: the background opaque and in the style's tone, the
    // heading's most distinct pixel readable on it (a contrast of at least
    // 4.5 to 1), darker on light and lighter on dark.
    void expectReadableHeading(bool dark) {
        evaluate("window.__framesDrawn = false;"
                 "requestAnimationFrame(() => requestAnimationFrame(() => { window.__framesDrawn = true; })), true");
        ASSERT_TRUE(pumpUntil([&] { return evaluate("window.__framesDrawn") == json(true); }));
        ASSERT_TRUE(waitForPaint(GTK_WIDGET(view->window())));
        auto box = evaluate("(() => { const r = document.querySelector('h1').getBoundingClientRect();"
                            " return [r.left, r.top, r.right, r.bottom].map(Math.round); })()");
        ASSERT_TRUE(box && box->is_array() && box->size() == 4) << (box ? box->dump() : "no answer");
        GdkPixbuf* screen = screenPixels(GTK_WIDGET(view->webView()));
        ASSERT_TRUE(screen);
        int width = gdk_pixbuf_get_width(screen), height = gdk_pixbuf_get_height(screen);
        int stride = gdk_pixbuf_get_rowstride(screen), channels = gdk_pixbuf_get_n_channels(screen);
        const guchar* data = gdk_pixbuf_get_pixels(screen);
        auto at = [&](int x, int y) { return data + std::clamp(y, 0, height - 1) * stride + std::clamp(x, 0, width - 1) * channels; };
        auto luminance = [](const guchar* p) {
            auto linear = [](double v) {
                v /= 255;
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
        };
        auto contrast = [](double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); };
        // The page's margin, left of the heading.
        const guchar* background = at((*box)[0].get<int>() / 2, (*box)[1].get<int>() + 4);
        if (channels == 4) {
            EXPECT_EQ(background[3], 255) << "the page's background lets what lies behind show through";
        }
        double ground = luminance(background);
        if (dark) {
            EXPECT_LT(ground, 0.1) << "not a dark background";
        } else {
            EXPECT_GT(ground, 0.8) << "not a light background";
        }
        double best = 1, text = ground;
        for (int y = (*box)[1].get<int>(); y < (*box)[3].get<int>(); ++y) {
            for (int x = (*box)[0].get<int>(); x < (*box)[2].get<int>(); ++x) {
                double here = luminance(at(x, y));
                if (contrast(here, ground) > best) best = contrast(here, ground), text = here;
            }
        }
        EXPECT_GE(best, 4.5) << "the heading does not stand out from its background";
        EXPECT_EQ(text > ground, dark);
        g_object_unref(screen);
    }

    SelfSignedCertificate certificate;
    TestPlatform t;
    ManualDispatch dispatch;
    std::unique_ptr<LoopbackHttpsServer> service;
    std::unique_ptr<LoopbackHttpServer> twin;
    std::string base;
    std::unique_ptr<HttpsToTwin> front;
    std::unique_ptr<Platform> platform;

    // What the service answers, and what it was asked ("METHOD /path").
    std::mutex mutex;
    CannedResponse sessionReply;
    std::string landing = "/bridge.html";
    CannedResponse deviceLinkReply{201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX"})"};
    CannedResponse accountSessionReply{200, R"({"ok":false})"};
    CannedResponse unlockReply{0, ""};
    CannedResponse ticketReply{200, R"({"unlocked":true})"};
    std::vector<std::string> requests;

    std::atomic<bool> hasPass{true};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<AnsweringSignInFlow> chatGPT = std::make_shared<AnsweringSignInFlow>(
        json{{"status", "signed-in"}, {"authURL", "https://auth.openai.com/authorize?x=1"}});
    std::shared_ptr<AnsweringSignInFlow> claude = std::make_shared<AnsweringSignInFlow>(json{{"status", "signed-in"}});
    ApprovingAuthenticator authenticator;
    std::vector<std::string> browser;
    std::vector<std::string> scripts;
    std::vector<std::unique_ptr<RecordingEvents>> recorders;
    RecordingEvents* recorder = nullptr;
    GtkWebView* view = nullptr;
    int calls = 0;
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

// Our own pages on the real view, in the desktop's light and dark styles:
// the unreachable page (the service on a port WebKit refuses to use), the
// reconnect page, and the page for a service without https, which also shows
// this computer's connection.
TEST_F(WindowEndToEndTest, OurPagesAreReadableInLightAndDarkStyles) {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean wasDark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &wasDark, nullptr);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        const std::string suffix = dark ? "-dark.png" : "-light.png";

        remake([](auto& d) { d.serviceBaseURL = "https://127.0.0.1:9"; });
        controller->showWindow();
        controller->startSession();
        ASSERT_TRUE(pumpUntil([&] { return controller->showsUnreachablePage() && showsText("Velmora can’t be reached right now."); }));
        expectReadableHeading(dark);
        takeScreenshot("window-unreachable" + suffix);

        remake([](auto&) {});
        sessionReply = {409, R"({"error":"Link this computer.","code":"device_link_required"})"};
        controller->showWindow();
        controller->startSession();
        ASSERT_TRUE(pumpUntil([&] { return showsText("Let’s reconnect."); }));
        expectReadableHeading(dark);
        takeScreenshot("window-reconnect" + suffix);

        remake([&](auto& d) { d.serviceBaseURL = twin->baseURL(); });
        delegate->remote = {{"state", "online"}, {"detail", "This computer is connected."}};
        controller->showWindow();
        controller->startSession();
        ASSERT_TRUE(pumpUntil([&] { return showsText("This window shows Velmora only over https."); }));
        EXPECT_TRUE(showsText("This computer is connected."));
        expectReadableHeading(dark);
        takeScreenshot("window-http-service" + suffix);
        delegate->remote = {{"state", "offline"}, {"detail", "Velmora could not be reached."}};
        controller->connectionDidChange();
        EXPECT_TRUE(pumpUntil([&] { return showsText("Velmora could not be reached."); }));
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", wasDark, nullptr);
}

json rejected(const std::string& error, const std::string& code) {
    return {{"ok", false}, {"error", error}, {"code", code}};
}

TEST_F(WindowEndToEndTest, EveryFailureReachesThePageWithItsTextAndCode) {
    signInTo("/home.html");
    const std::string appSession = "AbCdEfGhIjKlMnOpQrStUvWx_-12";
    const std::string unlock = "VelmoraZovovud.unlock('" + appSession + "')";

    // The desktop's authentication refused or unavailable.
    const Error cancelled("VelmoraZovovudAuthentication", 2, "Unlock was cancelled.");
    const Error unavailable("VelmoraZovovudAuthentication", 1, "Set up a login password or fingerprint on this computer to unlock Velmora.");
    // Each refusal holds the next prompt back for a few seconds: let that pass.
    auto endCoolDown = [&] {
        auto delays = dispatch.mainQueue().pendingDelays();
        ASSERT_FALSE(delays.empty()) << "no cool-down after a refusal";
        EXPECT_EQ(*std::min_element(delays.begin(), delays.end()), 3) << "the cool-down comes first";
        ASSERT_TRUE(dispatch.mainQueue().fireNextDelayed());
    };
    for (const Error& refusal : {cancelled, unavailable}) {
        authenticator.refusal = refusal;
        EXPECT_EQ(call("VelmoraZovovud.authenticate()"), rejected(refusal.message, "authentication_cancelled"));
        endCoolDown();
        EXPECT_EQ(call(unlock), rejected(refusal.message, "unlock_cancelled"));
        endCoolDown();
    }
    authenticator.refusal.reset();
    EXPECT_EQ(authenticator.reasons.size(), 4u);

    // App sessions of the wrong shape are refused before anyone is asked.
    for (const std::string& wrong : {std::string(23, 'a'), std::string(24, 'a') + ".", std::string(24, 'a') + "="}) {
        EXPECT_EQ(call("VelmoraZovovud.unlock('" + wrong + "')"),
                  rejected("That Velmora app session could not be verified.", "invalid_app_session"))
            << wrong;
    }
    EXPECT_EQ(authenticator.reasons.size(), 4u);

    hasPass = false;
    EXPECT_EQ(call(unlock), rejected("Connect Velmora Zovovud to your account first.", "zovovud_account_required"));
    hasPass = true;

    // The service refuses the ticket, or answers with one that is not its own.
    unlockReply = {403, R"({"error":"That app session has ended.","code":"app_session_ended"})"};
    EXPECT_EQ(call(unlock), rejected("That app session has ended.", "unlock_ticket_failed"));
    unlockReply = {500, "<html>busy</html>"};
    EXPECT_EQ(call(unlock), rejected("Velmora Zovovud could not open this account.", "unlock_ticket_failed"));
    unlockReply = {200, json{{"url", base + "/api/zovovud/elsewhere?ticket=unlock"}}.dump()};
    EXPECT_EQ(call(unlock), rejected("Velmora returned an invalid desktop session.", "unlock_ticket_failed"));

    // A ticket the page cannot redeem: the service's words, or the page's own.
    unlockReply = {200, json{{"url", base + "/api/zovovud/session?ticket=unlock"}}.dump()};
    ticketReply = {410, R"({"error":"This unlock has expired."})"};
    EXPECT_EQ(call(unlock), (json{{"ok", false}, {"error", "This unlock has expired."}}));
    ticketReply = {502, "Bad gateway"};
    EXPECT_EQ(call(unlock), (json{{"ok", false}, {"error", "Velmora Zovovud could not unlock."}}));
    ticketReply = {200, "not json"};
    EXPECT_EQ(call(unlock), (json{{"ok", true}, {"value", json::object()}}));

    // An action the page's bridge cannot name: the reply is sent, for that id.
    // The malformed posts before it are dropped without one.
    evaluate("const post = (message) => window.webkit.messageHandlers.velmoraZovovud.postMessage(message);"
             "post({id: 'raw-0', action: 'status', payload: 'x'});"
             "post({id: 'raw-00', action: 5});"
             "post({action: 'status'});"
             "post('status');"
             "post({id: 'raw-1', action: 'launch-rockets', payload: {}}), true");
    const std::string resolve = "window.__velmoraZovovudResolve(";
    auto replyTo = [&](const std::string& id) -> std::optional<json> {
        for (const auto& script : scripts) {
            if (script.rfind(resolve, 0) != 0 || script.size() < resolve.size() + 2) continue;
            auto message = json::parse(script.substr(resolve.size(), script.size() - resolve.size() - 2), nullptr, false);
            if (message.is_object() && message.value("id", "") == id) return message;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(pumpUntil([&] { return replyTo("raw-1").has_value(); }));
    EXPECT_EQ(*replyTo("raw-1"), (json{{"id", "raw-1"}, {"ok", false},
                                       {"error", "That Velmora Zovovud action is not supported."},
                                       {"code", "unsupported_action"}}));
    EXPECT_FALSE(replyTo("raw-0"));
    EXPECT_FALSE(replyTo("raw-00"));
    EXPECT_FALSE(replyTo(""));

    // Without the desktop's authentication both prompts are refused at once.
    auto asked = authenticator.reasons.size();
    remake([](auto& d) { d.authenticator = nullptr; });
    signInTo("/home.html");
    const std::string noAuthentication = "Set up a login password or fingerprint on this computer to unlock Velmora.";
    EXPECT_EQ(call("VelmoraZovovud.authenticate()"), rejected(noAuthentication, "authentication_cancelled"));
    EXPECT_EQ(call(unlock), rejected(noAuthentication, "unlock_cancelled"));
    EXPECT_EQ(authenticator.reasons.size(), asked);
}

TEST_F(WindowEndToEndTest, EveryBootstrapThatOpensNoSessionEndsOnTheSignedOutInterface) {
    const std::string session = "POST /api/zovovud/session";
    const std::string deviceLink = "POST /api/cli/v1/device-link";
    const std::string accountSession = "GET /api/account/session";
    const std::string root = "GET /";
    const CannedResponse conflict{409, R"({"error":"Link this computer.","code":"device_link_required"})"};
    const CannedResponse linkCode{201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX"})"};
    CannedResponse unanswered;
    unanswered.dropConnection = true;
    const struct {
        const char* name;
        bool hasPass;
        CannedResponse session;
        CannedResponse deviceLink;
        CannedResponse accountSession;
        std::vector<std::string> asked;
    } cases[] = {
        {"no access pass", false, {}, {}, {}, {root}},
        {"500", true, {500, R"({"error":"Try later."})"}, {}, {}, {session, root}},
        {"no answer", true, unanswered, {}, {}, {session, root}},
        {"a session on another path", true,
         {200, json{{"url", base + "/api/zovovud/elsewhere?token=one-time"}}.dump()}, {}, {}, {session, root}},
        {"a session on another host", true,
         {200, json{{"url", "https://localhost:" + std::to_string(service->port()) + "/api/zovovud/session"}}.dump()},
         {}, {}, {session, root}},
        {"409, the account linked", true, conflict, linkCode, {200, R"({"ok":true})"},
         {session, deviceLink, accountSession, root}},
        {"409, a device link answered 200", true, conflict, {200, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX"})"}, {},
         {session, deviceLink, root}},
        {"409, a device link code of the wrong shape", true, conflict, {201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVW"})"},
         {}, {session, deviceLink, root}},
        {"409, no device link", true, conflict, {503, ""}, {}, {session, deviceLink, root}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remake([](auto&) {});
        hasPass = c.hasPass;
        sessionReply = c.session;
        deviceLinkReply = c.deviceLink;
        accountSessionReply = c.accountSession;
        takeRequests();
        controller->showWindow();
        controller->startSession();
        ASSERT_TRUE(pumpUntil([&] {
            return !controller->sessionBootstrapInFlight() && shows("/") && showsText("Signed out");
        }));
        EXPECT_FALSE(controller->awaitingSessionRedirect());
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->webView())));
        EXPECT_EQ(takeRequests(), c.asked);
    }
    EXPECT_TRUE(browser.empty());
}

TEST_F(WindowEndToEndTest, ASignInLinkIsShownOnceTheBootstrapEnds) {
    const std::string link = "velmora://chatgpt?code=0123456789ABCDEF";
    // While the session opens, the link waits for the redirect to land.
    sessionReply = {200, json{{"url", base + "/api/zovovud/session?token=one-time"}}.dump()};
    landing = "/home.html";
    controller->showWindow();
    controller->startSession();
    controller->openChatGPTOnboarding(link);
    ASSERT_TRUE(pumpUntil([&] {
        return !controller->sessionBootstrapInFlight() && !controller->awaitingSessionRedirect() &&
               shows("/chatgpt?code=0123456789ABCDEF");
    }));
    EXPECT_EQ(evaluate("location.search"), json("?code=0123456789ABCDEF"));
    auto asked = takeRequests();
    auto landed = std::find(asked.begin(), asked.end(), "GET /home.html");
    EXPECT_NE(landed, asked.end());
    EXPECT_NE(std::find(landed, asked.end(), "GET /chatgpt"), asked.end()) << "the link's page comes after the landing";

    // Idle, a link is shown at once; one that is not the application's is ignored.
    controller->openChatGPTOnboarding("velmora-desktop://claude");
    ASSERT_TRUE(pumpUntil([&] { return shows("/claude") && showsText("Claude Code setup"); }));
    controller->openChatGPTOnboarding("velmora://chatgpt?code=0123456789abcdef");
    controller->openChatGPTOnboarding("https://example.invalid/chatgpt");
    dispatch.runUntilIdle();
    EXPECT_EQ(view->url(), base + "/claude");

    // A bootstrap that ends signed out shows the waiting link instead of the root page.
    remake([](auto&) {});
    sessionReply = {401, R"({"error":"Sign in again."})"};
    controller->startSession();
    controller->openChatGPTOnboarding(link);
    ASSERT_TRUE(pumpUntil([&] {
        return !controller->sessionBootstrapInFlight() && shows("/chatgpt?code=0123456789ABCDEF");
    }));
    takeRequests();
    // Shown once: the next bootstrap ends on the root page.
    controller->startSession();
    ASSERT_TRUE(pumpUntil([&] { return !controller->sessionBootstrapInFlight() && shows("/"); }));
}

// The real sign-in flows, each against its fake executable in the temporary
// HOME, driven by the page through the bridge.
TEST_F(WindowEndToEndTest, ChatGPTAndClaudeSignInThroughTheBridgeAgainstTheFakes) {
    testing::CodexHome codex(t);
    codex.scenario("signed-out");
    t.environment.set("CODEX_HOME", codex.codexFolder());
    const std::string claudeFolder = t.homePath() + "/.claude";
    testing::writeFile(claudeFolder + "/fake-scenario", "free\n");
    testing::writeFile(claudeFolder + "/fake-login-scenario", "sign-in\n");
    const std::string fakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";
    remake([&](auto& d) {
        d.chatGPTSignIn = std::make_shared<VelmoraChatGPTOnboarding>(
            *platform, [] { return std::optional<std::string>(testing::kFakeCodex); });
        d.claudeSignIn = std::make_shared<VelmoraClaudeOnboarding>(
            *platform, [fakeClaude] { return std::optional<std::string>(fakeClaude); });
    });
    signInTo("/home.html");
    const json signedOut = {{"ok", true}, {"value", {{"status", "signed-out"}}}};
    const json pending = {{"ok", true}, {"value", {{"status", "pending"}}}};

    open("/chatgpt.html");
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('stop')"),
              rejected("That sign-in action is unavailable.", "codex_signin_failed"));
    EXPECT_EQ(call("VelmoraZovovud.claudeAuth('status')"),
              rejected("Open Claude Code setup to continue.", "onboarding_required"));
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('status')"), signedOut);
    // The sign-in page goes to the browser, never to the page.
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('start')"), pending);
    EXPECT_EQ(browser, std::vector<std::string>{
                           "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_fake&state=1"});
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('status')"), pending);
    testing::writeFile(codex.codexFolder() + "/fake-signed-in", "1\n");
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('status')"),
              (json{{"ok", true},
                    {"value", {{"status", "signed-in"}, {"email", "member@example.com"}, {"planType", "plus"}}}}));
    EXPECT_EQ(codex.received("account/login/start").size(), 1u);

    // A path with a trailing slash is not the setup page.
    open("/chatgpt/");
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('status')"),
              rejected("Open ChatGPT setup to continue.", "onboarding_required"));

    open("/claude");
    EXPECT_EQ(call("VelmoraZovovud.claudeAuth('stop')"),
              rejected("That sign-in action is unavailable.", "claude_signin_failed"));
    EXPECT_EQ(call("VelmoraZovovud.codexAuth('status')"),
              rejected("Open ChatGPT setup to continue.", "onboarding_required"));
    EXPECT_EQ(call("VelmoraZovovud.claudeAuth('status')"), signedOut);
    EXPECT_EQ(call("VelmoraZovovud.claudeAuth('start')"), pending);
    // Claude Code's own login signs in from the browser.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(claudeFolder + "/fake-signed-in"); }));
    EXPECT_EQ(call("VelmoraZovovud.claudeAuth('status')"), (json{{"ok", true}, {"value", {{"status", "signed-in"}}}}));
    EXPECT_EQ(browser.size(), 1u) << "Claude Code opens its own browser page";
}

TEST_F(WindowEndToEndTest, LinksFollowTheNavigationRulesAndNewWindowsNeverMakeASecondView) {
    signInTo("/links.html");
    auto click = [&](const std::string& id) { evaluate("document.getElementById('" + id + "').click(), true"); };

    // Cancelled in the view: web addresses elsewhere and mail go to the
    // browser, a telephone number nowhere.
    const struct {
        const char* id;
        std::string url;
        bool toBrowser;
    } cancelled[] = {
        {"tel", "tel:+15551234567", false},
        {"http", "http://example.invalid/plain", true},
        {"mailto", "mailto:member@example.com", true},
        {"otherHost", "https://example.invalid/other", true},
        {"otherPort", otherPortURL(), true},
    };
    for (const auto& c : cancelled) {
        SCOPED_TRACE(c.id);
        auto expected = browser;
        if (c.toBrowser) expected.push_back(c.url);
        click(c.id);
        ASSERT_TRUE(pumpUntil([&] { return recorder->decisionFor(c.url).has_value(); }));
        EXPECT_EQ(recorder->decisionFor(c.url), NavigationPolicy::cancel);
        EXPECT_EQ(browser, expected);
        EXPECT_TRUE(shows("/links.html"));
    }

    // The service's own pages and about: load here.
    click("service");
    ASSERT_TRUE(pumpUntil([&] { return shows("/next.html"); }));
    EXPECT_EQ(recorder->decisionFor(base + "/next.html"), NavigationPolicy::allow);
    open("/links.html");
    click("blank");
    ASSERT_TRUE(pumpUntil([&] { return view->url() == "about:blank" && evaluate("location.href") == json("about:blank"); }));
    EXPECT_EQ(recorder->decisionFor("about:blank"), NavigationPolicy::allow);
    EXPECT_EQ(browser.size(), 4u);

    // New windows: the service's pages replace this one; other addresses go
    // to the browser, a telephone number too; scripts, inline data and about:
    // pages go nowhere (the request after them shows they were decided).
    open("/links.html");
    evaluate("window.open('javascript:void 0'), window.open('data:text/html,hi'), window.open('about:blank'), true");
    click("newTel");
    ASSERT_TRUE(pumpUntil([&] { return recorder->newWindows.size() == 4; }));
    EXPECT_EQ(browser.size(), 5u);
    EXPECT_EQ(browser.back(), "tel:+15551234567");
    EXPECT_TRUE(shows("/links.html"));
    click("newService");
    ASSERT_TRUE(pumpUntil([&] { return shows("/next.html?tab"); }));
    evaluate("window.open('https://example.invalid/opened'), true");
    ASSERT_TRUE(pumpUntil([&] { return browser.size() == 6; }));
    EXPECT_EQ(browser.back(), "https://example.invalid/opened");
    evaluate("window.open(" + json(base + "/home.html").dump() + "), true");
    ASSERT_TRUE(pumpUntil([&] { return shows("/home.html"); }));
    EXPECT_EQ(recorder->newWindows, (std::vector<std::string>{"javascript:void 0", "data:text/html,hi", "about:blank",
                                                               "tel:+15551234567", base + "/next.html?tab",
                                                               "https://example.invalid/opened", base + "/home.html"}));
    int webViews = 0;
    for (GtkWidget* window : toplevels()) {
        if (findDescendant(window, WEBKIT_TYPE_WEB_VIEW)) ++webViews;
    }
    EXPECT_EQ(webViews, 1);
}

TEST_F(WindowEndToEndTest, OnlyTheServicesHttpsMainFrameEverGetsAReply) {
    signInTo("/home.html");
    const std::string resolve = "window.__velmoraZovovudResolve(";
    auto replied = [&](const std::string& id) {
        for (const auto& script : scripts) {
            if (script.rfind(resolve, 0) == 0 && script.find("\"id\":\"" + id + "\"") != std::string::npos) return true;
        }
        return false;
    };

    // Child frames of the service's page, its own and an about: one.
    open("/frames.html");
    ASSERT_TRUE(pumpUntil([&] { return evaluate("window.tried.length") == json(2); }));
    // Messages reach the window in the order they were posted: once the main
    // frame's is answered, a frame's would have been answered before it.
    evaluate("window.webkit.messageHandlers.velmoraZovovud.postMessage({id: 'main-1', action: 'status'}), true");
    ASSERT_TRUE(pumpUntil([&] { return replied("main-1"); }));
    EXPECT_FALSE(replied("frame-same"));
    EXPECT_FALSE(replied("frame-srcdoc"));

    // Main frames that are not the service's https origin: plain http, and
    // the service's host on another port (loaded past the navigation rules).
    LoopbackHttpsServer otherPort(certificate, [this](const RecordedRequest& request) { return serve(request); });
    for (const std::string& url : {twin->baseURL() + "/poster.html?id=http-1",
                                   otherPort.baseURL() + "/poster.html?id=port-1"}) {
        SCOPED_TRACE(url);
        view->loadUnchecked(url);
        // A post the page made reached the window before the answer that saw it.
        ASSERT_TRUE(pumpUntil([&] {
            return view->url() == url && evaluate("location.href === " + json(url).dump() + " && window.__posted === true") ==
                                             json(true);
        }));
    }
    EXPECT_FALSE(replied("http-1"));
    EXPECT_FALSE(replied("port-1"));

    open("/poster.html?id=main-2");
    ASSERT_TRUE(pumpUntil([&] { return replied("main-2"); }));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(WindowEndToEndTest, NewWindowsHandOnlyWebMailAndTelephoneAddressesToTheDesktop) {
    signInTo("/new-windows.html");
    // One click per link, in order, as the member would.
    evaluate("document.querySelectorAll('a.target').forEach((link) => link.click()), true");
    evaluate("document.getElementById('last').click(), true");
    ASSERT_TRUE(pumpUntil([&] { return !browser.empty() && browser.back() == "https://example.invalid/last"; }))
        << ::testing::PrintToString(browser);
    std::vector<std::string> expected;
    for (const auto& target : kNewWindowTargets) {
        if (target.handedOn) expected.push_back(target.url);
    }
    expected.push_back("https://example.invalid/last");
    EXPECT_EQ(browser, expected);
    EXPECT_TRUE(shows("/new-windows.html"));
}

TEST_F(WindowEndToEndTest, WhatThePageDoesOnItsOwnNeverOpensTheBrowser) {
    signInTo("/home.html");
    const struct {
        const char* step;
        std::vector<std::string> cancelled;
    } steps[] = {
        {"frames", {"https://example.invalid/frame", "http://example.invalid/frame"}},
        {"click", {"https://example.invalid/clicked-by-script"}},
        {"mailto", {"mailto:member@example.com"}},
        {"redirect", {"https://example.invalid/redirected"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        open(std::string("/unasked.html?step=") + s.step);
        for (const auto& url : s.cancelled) {
            ASSERT_TRUE(pumpUntil([&] { return recorder->decisionFor(url).has_value(); })) << url;
            EXPECT_EQ(recorder->decisionFor(url), NavigationPolicy::cancel) << url;
        }
        EXPECT_EQ(browser, std::vector<std::string>{});
        EXPECT_TRUE(shows(std::string("/unasked.html?step=") + s.step));
    }
    // The member's own click on the same link does.
    evaluate("document.getElementById('link').click(), true");
    ASSERT_TRUE(pumpUntil([&] { return !browser.empty(); }));
    EXPECT_EQ(browser, std::vector<std::string>{"https://example.invalid/clicked-by-script"});
}

// What the window is offered to save, it never saves: no download starts
// for a response it cannot show, and one the page asks for by name is
// cancelled before it has a place on disk.
TEST_F(WindowEndToEndTest, NothingIsEverDownloaded) {
    signInTo("/downloads.html");
    struct Downloads {
        std::vector<std::string> started;
        int failed = 0;
        // "finished" comes last, after "failed" when it failed.
        int ended = 0;
        int destinations = 0;
        std::string folder;
    } downloads;
    downloads.folder = t.homePath() + "/Downloads";
    std::filesystem::create_directories(downloads.folder);
    // After the view's own handler: without it, what WebKit saves lands in
    // the test's home.
    WebKitWebContext* context = webkit_web_view_get_context(view->webView());
    gulong handler = g_signal_connect(
        context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            auto* downloads = static_cast<Downloads*>(data);
            WebKitURIRequest* request = webkit_download_get_request(download);
            downloads->started.push_back(request ? webkit_uri_request_get_uri(request) : "");
            g_signal_connect(download, "decide-destination",
                             G_CALLBACK(+[](WebKitDownload* download, gchar* name, gpointer data) -> gboolean {
                                 auto* downloads = static_cast<Downloads*>(data);
                                 webkit_download_set_destination(
                                     download, (downloads->folder + "/" + (name ? name : "download")).c_str());
                                 return TRUE;
                             }),
                             data);
            g_signal_connect(download, "created-destination",
                             G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer data) {
                                 ++static_cast<Downloads*>(data)->destinations;
                             }),
                             data);
            g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                                 ++static_cast<Downloads*>(data)->failed;
                             }),
                             data);
            g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                                 ++static_cast<Downloads*>(data)->ended;
                             }),
                             data);
        }),
        &downloads);
    auto served = [&](const std::string& path) {
        std::lock_guard lock(mutex);
        return std::count(requests.begin(), requests.end(), "GET " + path);
    };

    // A response the view cannot show: refused, the page stays.
    evaluate("document.getElementById('attachment').click(), true");
    ASSERT_TRUE(pumpUntil([&] { return served("/report.bin") == 1 && !webkit_web_view_is_loading(view->webView()); }));
    EXPECT_TRUE(shows("/downloads.html"));
    EXPECT_EQ(downloads.started, std::vector<std::string>{});

    // A link with the download attribute: cancelled as it starts.
    evaluate("document.getElementById('named').click(), true");
    ASSERT_TRUE(pumpUntil([&] { return downloads.started.size() == 1 && downloads.ended == 1; }));
    EXPECT_EQ(downloads.failed, 1);
    EXPECT_EQ(downloads.started, std::vector<std::string>{base + "/report.bin?named"});
    EXPECT_EQ(downloads.destinations, 0);
    EXPECT_TRUE(std::filesystem::is_empty(downloads.folder));
    g_signal_handler_disconnect(context, handler);
}

// The page's process runs in bubblewrap: the member's home folder, the
// access pass in it and the window's website data are not there, apart from
// the media-keys salt WebKit lends it.
TEST_F(WindowEndToEndTest, ThePagesProcessIsSandboxedAndReadsNoFileOfTheMembers) {
    writeFile(t.homePath() + "/.velmora/credentials", "vlm_guest_secret_in_the_home_folder\n");
    signInTo("/files.html");
    json results = pageResultsWhenDone();
    for (const char* way : {"fetch", "xhr"}) EXPECT_EQ(results.value(way, ""), "refused") << way;

    auto processes = ourWebProcesses();
    ASSERT_FALSE(processes.empty());
    std::string ours = std::to_string(getpid());
    for (pid_t pid : processes) {
        std::string id = std::to_string(pid);
        SCOPED_TRACE("web process " + id);
        bool inBubblewrap = false;
        for (pid_t ancestor : ancestryBelowUs(pid)) inBubblewrap = inBubblewrap || commandOf(ancestor) == "bwrap";
        EXPECT_TRUE(inBubblewrap);
        // Its session bus is WebKit's filtering proxy, never ours (where the
        // Secret Service is).
        std::string environment = procText("/proc/" + id + "/environ");
        const char* ourBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_NE(ourBus, nullptr);
        EXPECT_EQ(environment.find(std::string("DBUS_SESSION_BUS_ADDRESS=") + ourBus), std::string::npos);
        EXPECT_NE(namespaceOf(id, "mnt"), namespaceOf(ours, "mnt"));
        EXPECT_NE(namespaceOf(id, "pid"), namespaceOf(ours, "pid"));
        std::string root = "/proc/" + id + "/root";
        std::error_code error;
        EXPECT_FALSE(std::filesystem::exists(root + t.homePath() + "/.velmora/credentials", error));
        EXPECT_TRUE(std::filesystem::exists(root + "/usr", error)) << "the process's root cannot be read";
        // Seen from inside, the home folder holds nothing else.
        std::vector<std::string> visible;
        for (auto it = std::filesystem::recursive_directory_iterator(root + t.homePath(), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_directory(error)) visible.push_back(it->path().string().substr(root.size()));
        }
        for (const auto& path : visible) EXPECT_NE(path.find("/WebKit/data/mediakeys/"), std::string::npos) << path;
    }
    // The frame never showed the file, however late it came.
    auto frame = evaluate("window.results.frame");
    ASSERT_TRUE(frame && frame->is_string());
    EXPECT_EQ(frame->get<std::string>().find("vlm_guest_secret"), std::string::npos) << *frame;
}

}  // namespace
}  // namespace velmora
