#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/DesktopModule.hpp"
#include "support/gtk/DesktopSession.hpp"
#include "desktop/GtkWebView.hpp"
#include "platform/Json.hpp"
#include "platform/WebURL.hpp"
#include "support/HeldPort.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using nlohmann::json;

constexpr const char* kHandler = "velmoraZovovud";
// A stand-in for the window's own script: it marks the frames it runs in.
constexpr const char* kUserScript = "window.__velmoraInjected = true;";

struct RecordingEvents final : WebViewEvents {
    void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
    NavigationPolicy decidePolicyForNavigation(const NavigationRequest& request) override {
        const auto& url = request.url;
        navigations.push_back(url);
        gestures.push_back(request.isUserGesture);
        if (!url) return NavigationPolicy::allow;
        auto parsed = parseWebURL(*url);
        bool web = parsed && (parsed->scheme == "https" || parsed->scheme == "http" || parsed->scheme == "about");
        return web ? NavigationPolicy::allow : NavigationPolicy::cancel;
    }
    void didFinishNavigation() override { ++finished; }
    void didFailNavigation() override { ++failed; }
    void didRequestNewWindow(const NavigationRequest& request) override { newWindows.push_back(request.url.value_or("")); }
    void runConfirmPanel(const std::string& message, const std::string& frameURL,
                         std::function<void(bool)> answer) override {
        confirms.push_back({message, frameURL, std::move(answer)});
    }
    void didCloseWindow() override { ++closed; }

    struct Confirm {
        std::string message;
        std::string frameURL;
        std::function<void(bool)> answer;
    };
    std::vector<ScriptMessage> messages;
    std::vector<std::optional<std::string>> navigations;
    std::vector<bool> gestures;
    std::vector<std::string> newWindows;
    std::vector<Confirm> confirms;
    int finished = 0;
    int failed = 0;
    int closed = 0;
};

std::string screenshotFolder() {
    std::string folder = std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

CannedResponse html(const std::string& body) { return {200, body, {{"Content-Type", "text/html; charset=utf-8"}}}; }

const char* kPage = R"(<!doctype html><html><head><title>Velmora</title><style>
body{font:17px system-ui,sans-serif;margin:0;padding:48px;background:#f6f4ef;color:#1d1b16}
h1{font-size:28px;margin:0 0 12px} iframe{width:360px;height:120px;border:1px solid #bbb;margin:8px 8px 0 0}
</style></head><body>)";

// The pages every server serves; the frame page names the other servers.
CannedResponse servePage(const RecordedRequest& request, int servicePort, int otherPort) {
    std::string path = request.path.substr(0, request.path.find('?'));
    if (path == "/post.html") {
        return html(std::string(kPage) + R"(<h1>Velmora</h1><p>This page posts to the bridge once.</p><script>
window.webkit.messageHandlers.velmoraZovovud.postMessage({id: 'main', action: 'status', from: location.href});
window.__posted = true;
</script></body></html>)");
    }
    if (path == "/frames.html") {
        std::string service = "https://127.0.0.1:" + std::to_string(servicePort);
        std::string other = "https://127.0.0.1:" + std::to_string(otherPort);
        return html(std::string(kPage) + R"(<h1>Frames</h1><p>Two frames try the bridge.</p><script>
window.reports = [];
addEventListener('message', (event) => {
  reports.push(event.data);
  if (reports.length === 2) window.webkit.messageHandlers.velmoraZovovud.postMessage({id: 'control', action: 'status'});
});
</script><iframe src=")" + service + R"(/child.html"></iframe><iframe src=")" + other +
                    R"(/child.html"></iframe></body></html>)");
    }
    if (path == "/child.html") {
        return html(std::string(kPage) + R"(<p>A child frame</p><script>
const report = {origin: location.origin, injected: typeof window.__velmoraInjected, entry: typeof window.webkit};
try {
  window.webkit.messageHandlers.velmoraZovovud.postMessage({id: 'child', action: 'status'});
  report.posted = true;
} catch (error) {
  report.posted = false;
}
report.confirmed = confirm('From a child frame?');
// The other ways to a confirm dialog: the prototype's, and a fresh frame's.
const prototypeConfirm = Object.getPrototypeOf(window).confirm;
report.prototypeConfirmed = typeof prototypeConfirm === 'function' ? prototypeConfirm.call(window, 'Prototype?') : false;
const nested = document.createElement('iframe');
document.body.appendChild(nested);
report.nestedConfirmed = nested.contentWindow.confirm('From a nested frame?');
parent.postMessage(report, '*');
</script></body></html>)");
    }
    if (path == "/slow.html") return {200, "<p>late</p>", {{"Content-Type", "text/html"}}, 120};
    if (path == "/links.html") {
        return html(std::string(kPage) + R"(<h1>Links</h1>
<a id="tel" href="tel:+15551234567">Call</a> <a id="blank" target="_blank" href="https://example.invalid/elsewhere">Elsewhere</a>
</body></html>)");
    }
    return {404, "", {}};
}

class GtkWebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        certificate = new SelfSignedCertificate;
        auto handler = [](const RecordedRequest& request) {
            return servePage(request, service->port(), other->port());
        };
        service = new LoopbackHttpsServer(*certificate, handler);
        other = new LoopbackHttpsServer(*certificate, handler);
        plain = new LoopbackHttpServer(handler);
    }
    static void TearDownTestSuite() {
        delete plain;
        delete other;
        delete service;
        delete certificate;
    }

    void SetUp() override { view = makeView(); }
    void TearDown() override { view.reset(); }

    std::unique_ptr<GtkWebView> makeView() {
        WebViewSettings settings{data.path() + "/Velmora Zovovud", kUserScript, kHandler, service->baseURL()};
        // The test's own certificate, trusted by this view's context alone, for the loopback names alone.
        GtkWebViewOptions options{VELMORA_WEB_EXTENSIONS_DIR, certificate->certificatePEM(), {"127.0.0.1", "localhost"}};
        return std::make_unique<GtkWebView>(events, settings, options);
    }

    bool waitForLoad(const std::function<void()>& start) {
        int before = events.finished;
        start();
        return iterateUntil([&] { return events.finished > before; }, 60);
    }
    bool load(const std::string& url) {
        return waitForLoad([&] { view->load(url, true, std::chrono::seconds(60)); });
    }

    std::optional<json> evaluate(const std::string& script) {
        // Shared with the completion, which may come after a failed wait.
        auto outcome = std::make_shared<std::pair<bool, std::optional<json>>>();
        view->evaluateJavaScript(script, [outcome](std::optional<json> value) {
            outcome->second = std::move(value);
            outcome->first = true;
        });
        EXPECT_TRUE(iterateUntil([&] { return outcome->first; }, 60)) << script;
        return outcome->second;
    }

    bool hasMessage(const std::string& id) const {
        for (const auto& message : events.messages) {
            auto body = parseUntrustedJsonObject(message.body);
            if (body && body->value("id", "") == id) return true;
        }
        return false;
    }

    // Whether the web view shows more than one colour on screen: the page's
    // process has drawn something.
    bool pageDrawn() {
        GtkWidget* widget = GTK_WIDGET(view->webView());
        GdkWindow* window = gtk_widget_get_window(widget);
        if (!window || !gtk_widget_get_mapped(widget)) return false;
        if (onWayland()) return compositorShowsVariedArea(widget, 600, 300);
        GtkAllocation area;
        gtk_widget_get_allocation(widget, &area);
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, area.x, area.y, std::min(area.width, 600),
                                                       std::min(area.height, 300));
        if (!pixels) return false;
        const guchar* data = gdk_pixbuf_get_pixels(pixels);
        int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
        bool varied = false;
        for (int y = 0; y < gdk_pixbuf_get_height(pixels) && !varied; ++y) {
            for (int x = 0; x < gdk_pixbuf_get_width(pixels) && !varied; ++x) {
                const guchar* p = data + y * stride + x * channels;
                varied = p[0] != data[0] || p[1] != data[1] || p[2] != data[2];
            }
        }
        g_object_unref(pixels);
        return varied;
    }

    void takeScreenshot(const std::string& name) {
        EXPECT_TRUE(iterateUntil([&] { return pageDrawn(); }, 30)) << name;
        // Two animation frames of the page's process after now, then a paint of the window.
        evaluate("window.__framesDrawn = false;"
                 "requestAnimationFrame(() => requestAnimationFrame(() => { window.__framesDrawn = true; })), true");
        ASSERT_TRUE(iterateUntil([&] { return evaluate("window.__framesDrawn") == json(true); }));
        ASSERT_TRUE(waitForPaint(GTK_WIDGET(view->window())));
        ASSERT_TRUE(waitForPaint(GTK_WIDGET(view->window())));
        screenshot({GTK_WIDGET(view->window())}, screenshotFolder() + "/" + name);
    }

    static SelfSignedCertificate* certificate;
    static LoopbackHttpsServer* service;
    static LoopbackHttpsServer* other;
    static LoopbackHttpServer* plain;

    TempDirectory data;
    RecordingEvents events;
    std::unique_ptr<GtkWebView> view;
};

SelfSignedCertificate* GtkWebViewTest::certificate = nullptr;
LoopbackHttpsServer* GtkWebViewTest::service = nullptr;
LoopbackHttpsServer* GtkWebViewTest::other = nullptr;
LoopbackHttpServer* GtkWebViewTest::plain = nullptr;

TEST_F(GtkWebViewTest, TheMainFramePostReachesTheViewWithItsOrigin) {
    view->show();
    ASSERT_TRUE(load(service->baseURL() + "/post.html"));
    ASSERT_TRUE(iterateUntil([&] { return hasMessage("main"); }));
    ASSERT_EQ(events.messages.size(), 1u);
    const ScriptMessage& message = events.messages[0];
    EXPECT_EQ(message.name, kHandler);
    EXPECT_TRUE(message.isMainFrame);
    EXPECT_EQ(message.originScheme, "https");
    EXPECT_EQ(message.originHost, "127.0.0.1");
    EXPECT_EQ(message.originPort, service->port());
    EXPECT_EQ(parseUntrustedJsonObject(message.body),
              (json{{"id", "main"}, {"action", "status"}, {"from", service->baseURL() + "/post.html"}}));
    EXPECT_EQ(view->url(), service->baseURL() + "/post.html");
    EXPECT_STREQ(gtk_window_get_title(view->window()), "Velmora");
    takeScreenshot("webview-main-frame.png");
}

TEST_F(GtkWebViewTest, ChildFramesNeverReachTheBridgeNorGetTheScriptAndTheirConfirmAnswersFalse) {
    view->show();
    ASSERT_TRUE(load(service->baseURL() + "/frames.html"));
    // The main frame posts its control message once both frames have reported.
    ASSERT_TRUE(iterateUntil([&] { return hasMessage("control"); }));
    EXPECT_EQ(events.messages.size(), 1u) << events.messages.front().body;
    EXPECT_TRUE(events.confirms.empty());
    auto reports = evaluate("window.reports");
    ASSERT_TRUE(reports && reports->is_array() && reports->size() == 2);
    std::set<std::string> origins;
    for (const auto& report : *reports) {
        origins.insert(report.value("origin", ""));
        EXPECT_EQ(report.value("injected", ""), "undefined") << report.dump();
        EXPECT_EQ(report.value("entry", ""), "undefined") << report.dump();
        EXPECT_EQ(report.value("posted", true), false) << report.dump();
        EXPECT_EQ(report.value("confirmed", true), false) << report.dump();
        EXPECT_EQ(report.value("prototypeConfirmed", true), false) << report.dump();
        EXPECT_EQ(report.value("nestedConfirmed", true), false) << report.dump();
    }
    EXPECT_EQ(origins, (std::set<std::string>{service->baseURL(), other->baseURL()}));
    EXPECT_EQ(evaluate("typeof window.__velmoraInjected"), json("boolean"));
    takeScreenshot("webview-frames.png");
}

TEST_F(GtkWebViewTest, PagesOfAnotherSchemeOrHostNeverReachTheBridge) {
    const std::string pages[] = {plain->baseURL() + "/post.html", service->baseURL("localhost") + "/post.html",
                                 other->baseURL() + "/post.html"};
    for (const auto& page : pages) {
        ASSERT_TRUE(waitForLoad([&] { view->loadUnchecked(page); })) << page;
        EXPECT_EQ(view->url(), page);
        // The page posted before this answer left its process: a message it
        // sent would have come first.
        EXPECT_EQ(evaluate("window.__posted === true && typeof window.__velmoraInjected"), json("boolean")) << page;
    }
    ASSERT_TRUE(load(service->baseURL() + "/post.html"));
    ASSERT_TRUE(iterateUntil([&] { return hasMessage("main"); }));
    ASSERT_EQ(events.messages.size(), 1u);
    EXPECT_EQ(events.messages[0].originPort, service->port());
}

TEST_F(GtkWebViewTest, LinksAskTheNavigationPolicyAndNewWindowsMakeNoSecondView) {
    ASSERT_TRUE(load(service->baseURL() + "/links.html"));
    ASSERT_TRUE(evaluate("document.getElementById('tel').click(), true"));
    ASSERT_TRUE(iterateUntil([&] {
        return std::find(events.navigations.begin(), events.navigations.end(), std::optional<std::string>("tel:+15551234567")) !=
               events.navigations.end();
    }));
    evaluate("document.getElementById('blank').click(), true");
    evaluate("window.open('https://example.invalid/opened'), true");
    ASSERT_TRUE(iterateUntil([&] { return events.newWindows.size() >= 2; }));
    EXPECT_EQ(events.newWindows, (std::vector<std::string>{"https://example.invalid/elsewhere",
                                                            "https://example.invalid/opened"}));
    EXPECT_EQ(view->url(), service->baseURL() + "/links.html");
    int webViews = 0;
    for (GtkWidget* window : toplevels()) {
        if (findDescendant(window, WEBKIT_TYPE_WEB_VIEW)) ++webViews;
    }
    EXPECT_EQ(webViews, 1);
}

TEST_F(GtkWebViewTest, TheMainFramesConfirmReachesThePanelAndTheDialogAnswers) {
    view->show();
    ASSERT_TRUE(load(service->baseURL() + "/post.html"));
    EXPECT_TRUE(iterateUntil([&] { return pageDrawn(); }));
    for (bool ok : {true, false}) {
        events.confirms.clear();
        evaluate("window.__answer = null; setTimeout(() => { window.__answer = confirm('Remove this computer?'); }, 0), true");
        ASSERT_TRUE(iterateUntil([&] { return events.confirms.size() == 1; }));
        EXPECT_EQ(events.confirms[0].message, "Remove this computer?");
        EXPECT_EQ(events.confirms[0].frameURL, service->baseURL() + "/post.html");
        view->confirm(events.confirms[0].message, events.confirms[0].answer);
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(iterateUntil([&] {
            for (GtkWidget* window : toplevels()) {
                if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(window)) dialog = window;
            }
            return dialog != nullptr;
        }));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), view->window());
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        if (ok) {
            // The page waits for the answer: no script runs until then.
            ASSERT_TRUE(waitForPaint(dialog));
            screenshot({GTK_WIDGET(view->window()), dialog}, screenshotFolder() + "/webview-confirm.png");
        }
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(button)), std::string(ok ? "OK" : "Cancel"));
        gtk_button_clicked(GTK_BUTTON(button));
        ASSERT_TRUE(iterateUntil([&] { return evaluate("window.__answer") == json(ok); })) << ok;
    }
}

TEST_F(GtkWebViewTest, EvaluatedScriptsComeBackAsJson) {
    ASSERT_TRUE(load(service->baseURL() + "/post.html"));
    struct Case {
        const char* script;
        std::optional<json> value;
    };
    const Case cases[] = {
        {"({a: [1, 'x'], b: true, c: null})", json{{"a", {1, "x"}}, {"b", true}, {"c", nullptr}}},
        {"document.title", json("Velmora")},
        {"40 + 2", json(42)},
        {"undefined", std::nullopt},
        {"throw new Error('no')", std::nullopt},
        {"syntax error here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate(c.script), c.value) << c.script;
}

TEST_F(GtkWebViewTest, ClosingHidesTheWindowAndItsGeometryIsRemembered) {
    if (onWayland()) GTEST_SKIP() << "Wayland tells no client where its windows are: no position to keep or restore";
    view->show();
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view->window())); }));
    int width = 0, height = 0;
    gtk_window_get_size(view->window(), &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 820);
    // Below the minimum size the window stays at its minimum: 880 × 620 on
    // screen, title bar and borders included.
    gtk_window_resize(view->window(), 600, 400);
    gtk_window_move(view->window(), 40, 30);
    GdkWindow* onScreen = gtk_widget_get_window(GTK_WIDGET(view->window()));
    ASSERT_TRUE(iterateUntil([&] {
        int x = 0, y = 0;
        gtk_window_get_position(view->window(), &x, &y);
        return gdk_window_get_width(onScreen) == 880 && gdk_window_get_height(onScreen) == 620 && x == 40 && y == 30;
    })) << gdk_window_get_width(onScreen) << "×" << gdk_window_get_height(onScreen);
    gtk_window_get_size(view->window(), &width, &height);

    gtk_window_close(view->window());
    ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(view->window())); }));
    EXPECT_TRUE(GTK_IS_WINDOW(view->window()));
    EXPECT_EQ(events.closed, 1);
    std::string state = data.path() + "/Velmora Zovovud/" + GtkWebView::kStateFileName;
    EXPECT_EQ(parseUntrustedJsonObject(readFile(state)),
              (json{{"width", width}, {"height", height}, {"x", 40}, {"y", 30}}));
    EXPECT_EQ(fileMode(state), 0600u);
    view->show();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->window())));

    // The next launch opens where and as large as the window was.
    view.reset();
    writeFile(state, R"({"width": 1000, "height": 700, "x": 60, "y": 50})");
    view = makeView();
    view->show();
    ASSERT_TRUE(iterateUntil([&] {
        gtk_window_get_size(view->window(), &width, &height);
        int x = 0, y = 0;
        gtk_window_get_position(view->window(), &x, &y);
        return width == 1000 && height == 700 && x == 60 && y == 50;
    })) << width << "×" << height;

    // A place no monitor shows any more: centred instead.
    view.reset();
    writeFile(state, R"({"width": 1000, "height": 700, "x": -5000, "y": 9000})");
    view = makeView();
    view->show();
    int x = -1, y = -1;
    ASSERT_TRUE(iterateUntil([&] {
        gtk_window_get_position(view->window(), &x, &y);
        return gtk_widget_get_mapped(GTK_WIDGET(view->window())) && x > 0 && y > 0 && x < 1280 && y < 800;
    })) << x << "," << y;
}

// A closed window's view may go: the page's web and network processes go with it.
TEST_F(GtkWebViewTest, LettingTheViewGoEndsThePagesProcesses) {
    view->show();
    ASSERT_TRUE(load(service->baseURL() + "/post.html"));
    ASSERT_TRUE(iterateUntil([&] { return hasMessage("main"); }));
    auto web = descendantsNamed("WebKitWebProces");
    auto network = descendantsNamed("WebKitNetworkPr");
    ASSERT_FALSE(web.empty());
    ASSERT_FALSE(network.empty());
    gtk_window_close(view->window());
    ASSERT_TRUE(iterateUntil([&] { return events.closed == 1; }));

    view.reset();
    EXPECT_TRUE(iterateUntil([&] {
        return descendantsNamed("WebKitWebProces").empty() && descendantsNamed("WebKitNetworkPr").empty();
    }, 60)) << descendantsNamed("WebKitWebProces").size() << " web, " << descendantsNamed("WebKitNetworkPr").size()
            << " network";

    // A new view works as the first did.
    events.messages.clear();
    view = makeView();
    view->show();
    ASSERT_TRUE(load(service->baseURL() + "/post.html"));
    EXPECT_TRUE(iterateUntil([&] { return hasMessage("main"); }));
}

TEST_F(GtkWebViewTest, LoadsBypassTheCacheWhenAskedAndStopAfterTheirTimeOut) {
    ASSERT_TRUE(load(service->baseURL() + "/post.html?fresh"));
    ASSERT_TRUE(waitForLoad([&] { view->load(service->baseURL() + "/links.html?cached", false, std::chrono::seconds(60)); }));
    auto requests = service->requests();
    auto headersOf = [&](const std::string& path) {
        for (const auto& request : requests) {
            if (request.path == path) return request.headers;
        }
        return std::map<std::string, std::string>{};
    };
    EXPECT_EQ(headersOf("/post.html?fresh")["cache-control"], "no-cache");
    EXPECT_EQ(headersOf("/links.html?cached").count("cache-control"), 0u);

    // A page that never answers in time: the load is stopped, the page stays.
    int finishedBefore = events.finished;
    view->load(plain->baseURL() + "/slow.html", true, std::chrono::seconds(1));
    ASSERT_TRUE(iterateUntil([&] { return webkit_web_view_is_loading(view->webView()); }));
    ASSERT_TRUE(iterateUntil([&] { return !webkit_web_view_is_loading(view->webView()); }, 60));
    EXPECT_EQ(events.finished, finishedBefore);
    EXPECT_EQ(view->url(), service->baseURL() + "/links.html?cached");
    EXPECT_EQ(events.failed, 1) << "a load our deadline stopped is a failure";

    // Nothing listens: a failure. A load the policy cancels is none.
    // A port held and never listened on (WebKit refuses the well-known low
    // ports before trying them).
    testing::HeldPort closed;
    ASSERT_NE(closed.port(), 0);
    view->load("http://127.0.0.1:" + std::to_string(closed.port()) + "/", true, std::chrono::seconds(60));
    ASSERT_TRUE(iterateUntil([&] { return events.failed == 2; }, 60));
    // A port WebKit refuses to use (discard, 9) is a service that cannot be reached too.
    view->load("http://127.0.0.1:9/", true, std::chrono::seconds(60));
    ASSERT_TRUE(iterateUntil([&] { return events.failed == 3; }, 60));
    view->load("ftp://127.0.0.1/cancelled", true, std::chrono::seconds(60));
    ASSERT_TRUE(iterateUntil([&] {
        return !events.navigations.empty() && events.navigations.back() == std::optional<std::string>("ftp://127.0.0.1/cancelled");
    }));
    ASSERT_TRUE(waitForLoad([&] { view->load(service->baseURL() + "/links.html?after", true, std::chrono::seconds(60)); }));
    EXPECT_EQ(events.failed, 3);
}

// The application's own way to the view: the desktop module makes it and
// finds the web-process extension beside itself.
TEST_F(GtkWebViewTest, TheDesktopModuleMakesTheViewWithItsExtension) {
    struct NoDesktopEvents final : DesktopViewEvents {
        void perform(MenuAction) override {}
        void menuWillOpen() override {}
        void menuDidClose() override {}
    } desktopEvents;
    auto desktop = loadDesktopView(VELMORA_EXECUTABLE, desktopEvents);
    ASSERT_NE(desktop, nullptr);
    RecordingEvents moduleEvents;
    WebViewSettings settings{data.path() + "/module", kUserScript, kHandler, service->baseURL()};
    auto moduleView = desktop->makeWebView(moduleEvents, settings);
    ASSERT_NE(moduleView, nullptr);
    moduleView->loadHTML("<p>Velmora</p>", service->baseURL() + "/");
    ASSERT_TRUE(iterateUntil([&] { return moduleEvents.finished > 0; }, 60));
    auto outcome = std::make_shared<std::optional<json>>();
    bool done = false;
    moduleView->evaluateJavaScript("typeof window.webkit.messageHandlers.velmoraZovovud.postMessage + ' ' + typeof window.__velmoraInjected",
                                   [outcome, &done](std::optional<json> value) {
                                       *outcome = std::move(value);
                                       done = true;
                                   });
    ASSERT_TRUE(iterateUntil([&] { return done; }, 60));
    EXPECT_EQ(*outcome, json("function boolean"));
}

}  // namespace
}  // namespace velmora
