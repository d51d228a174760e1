#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/WebView.hpp"

namespace velmora {

struct GtkWebViewOptions {
    // Where the bridge's web-process extension lives (a folder of its own:
    // WebKit loads every module in it).
    std::string webExtensionsDirectory;
    // Tests only: a certificate (PEM) that this view's web context alone
    // accepts, for these hosts alone. The application never sets it.
    std::string testCertificatePEM;
    std::vector<std::string> testCertificateHosts;
};

// The web application's window: a WebKitGTK view in a GtkWindow that is
// hidden when closed (the events hear of it; destroying the view is theirs to
// decide, and ends the page's web and network processes), and remembers its
// size (and its position where the display server tells it) in the data
// folder. Pages are drawn in software.
//
// The page reaches the bridge as window.webkit.messageHandlers.<handler>
// .postMessage(body), which exists in the main frame only and is looked up at
// the time of the post. The web-process extension passes on only posts from
// the main frame of a page of the trusted origin; child frames' confirm
// dialogs answer false there. Main thread only.
class GtkWebView final : public WebView {
public:
    GtkWebView(WebViewEvents& events, const WebViewSettings& settings, const GtkWebViewOptions& options);
    ~GtkWebView() override;

    void load(const std::string& url, bool ignoreCache, std::chrono::seconds timeout) override;
    void loadHTML(const std::string& html, const std::string& baseURL) override;
    void evaluateJavaScript(const std::string& script,
                            std::function<void(std::optional<nlohmann::json>)> completion) override;
    std::string url() const override;
    void setHidden(bool hidden) override;
    void show() override;
    void confirm(const std::string& message, std::function<void(bool)> answer) override;

    // Tests only: loads `url` without asking the navigation policy, as a page
    // that got there some other way.
    void loadUnchecked(const std::string& url);

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    WebKitWebView* webView() const { return webView_; }

    // The window's remembered geometry, in the data folder.
    static constexpr const char* kStateFileName = "VelmoraZovovudMainWindow.json";

private:
    struct Geometry {
        int width = 1280;
        int height = 820;
        std::optional<std::pair<int, int>> position;
    };

    void restoreGeometry();
    void saveGeometry();
    void startLoad(WebKitURIRequest* request, std::chrono::seconds timeout);
    void cancelTimeout();

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage*, gpointer self);

    WebViewEvents& events_;
    WebViewSettings settings_;
    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    Geometry geometry_;
    bool shownBefore_ = false;
    bool loadFailed_ = false;
    // The failed load is one the window should hear of (not cancelled or replaced).
    bool reportFailure_ = false;
    // Our own deadline stopped the load under way.
    bool timedOut_ = false;
    // The address the current load started with.
    std::string startedURI_;
    std::string uncheckedURL_;
    guint timeoutSource_ = 0;
    guint saveSource_ = 0;
    // Callbacks that may outlive the view hold this weakly.
    std::shared_ptr<GtkWebView*> alive_;
};

// The extensions folder of an installed or build-tree desktop module: beside it.
std::string webExtensionsDirectoryBesideModule();

}  // namespace velmora
