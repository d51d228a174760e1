#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// A script message as the page's own process saw it: the handler it was
// posted to, its JSON text, and the frame it came from.
struct ScriptMessage {
    std::string name;
    std::string body;
    bool isMainFrame = false;
    // The sending frame's security origin; port 0 when the scheme's default.
    std::string originScheme;
    std::string originHost;
    int originPort = 0;
};

enum class NavigationPolicy { allow, cancel };

// A navigation or new-window request as the page's process saw it.
struct NavigationRequest {
    // Absent when the request carries none.
    std::optional<std::string> url;
    // False only for a load known to be in a child frame; a view that cannot
    // tell the frame says true and leaves the gesture to decide.
    bool isMainFrame = true;
    // The member started it (a click, a key), not a script or a frame's load.
    bool isUserGesture = false;
};

// What the page does, as the window controller hears it. Main thread.
class WebViewEvents {
public:
    virtual ~WebViewEvents() = default;
    virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
    // A navigation about to start, in any frame.
    virtual NavigationPolicy decidePolicyForNavigation(const NavigationRequest& request) = 0;
    virtual void didFinishNavigation() = 0;
    // The main frame's page could not be loaded (no connection, no answer in
    // time, a TLS failure). Not for loads that were cancelled or replaced.
    virtual void didFailNavigation() = 0;
    // The page asked for a new window (`request.url` empty or absent when it
    // named none). No second view is ever made: the controller loads the
    // target here, hands it to the browser or drops it.
    virtual void didRequestNewWindow(const NavigationRequest& request) = 0;
    // window.confirm() from the main frame, whose URL is `frameURL` (child
    // frames are answered false before they reach the view). `answer` must be
    // called exactly once, on the main thread.
    virtual void runConfirmPanel(const std::string& message, const std::string& frameURL,
                                 std::function<void(bool)> answer) = 0;
    // The member closed the window; the view is hidden, not gone.
    virtual void didCloseWindow() {}
};

struct WebViewSettings {
    // Persistent website data (cookies, storage) and the window's remembered size.
    std::string dataFolder;
    // Injected at every document start, in the main frame only.
    std::string userScript;
    // The handler the page posts to ("velmoraZovovud").
    std::string messageHandlerName;
    // "https://host[:port]": only the main frame of a page from this origin
    // may post to the handler; everything else is dropped in the page's process.
    std::string trustedOrigin;
};

// The native window hosting the web application. Main thread only.
class WebView {
public:
    virtual ~WebView() = default;
    // Loads `url`; `ignoreCache` bypasses locally cached data; a load that has
    // not finished after `timeout` is stopped.
    virtual void load(const std::string& url, bool ignoreCache, std::chrono::seconds timeout) = 0;
    virtual void loadHTML(const std::string& html, const std::string& baseURL) = 0;
    // `completion` (main thread) gets the script's value as JSON, or nothing
    // when the script failed or its value cannot be expressed as JSON.
    virtual void evaluateJavaScript(const std::string& script,
                                    std::function<void(std::optional<nlohmann::json>)> completion) = 0;
    // The web view's current URL, empty before the first load.
    virtual std::string url() const = 0;
    virtual void setHidden(bool hidden) = 0;
    // Shows the window (centred the first time), raises it and gives it the focus.
    virtual void show() = 0;
    // A modal "OK"/"Cancel" alert on the window; `answer` is true only for "OK".
    virtual void confirm(const std::string& message, std::function<void(bool)> answer) = 0;
};

}  // namespace velmora
