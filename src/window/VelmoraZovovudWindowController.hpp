#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/AppServices.hpp"
#include "chat/SignInFlow.hpp"
#include "platform/DeviceAuthentication.hpp"
#include "platform/Error.hpp"
#include "platform/Platform.hpp"
#include "platform/WebView.hpp"
#include "remote/BarRemoteAccountStatus.hpp"
#include "window/ZovovudBridgeMessage.hpp"

namespace velmora {

// What the window needs of the application. Every call on the main thread;
// each returns at once.
class VelmoraZovovudWindowDelegate {
public:
    virtual ~VelmoraZovovudWindowDelegate() = default;
    virtual nlohmann::json zovovudIntegrationStatus() = 0;
    // `target` is "codex" or "claude".
    virtual void zovovudSetIntegration(const std::string& target, bool enabled) = 0;
    virtual void zovovudDidRequestSignOut() = 0;
    // The service's answer about the account after the page reported a
    // sign-in, for the remote connection's signed-in handling.
    virtual void zovovudAccountStatusDidArrive(const std::variant<BarRemoteAccountStatus, Error>& outcome) = 0;
};

// The window hosting the service's web application and the page's script
// bridge. Main thread, except where noted.
//
// To build one: fill `Dependencies` (every function may be a small stand-in
// in tests) and call `create`. Nothing is loaded and no view is made until the
// first `startSession`, `showWindow`, `showSettings` or `openChatGPTOnboarding`;
// then `makeWebView` is called once with this controller as the view's events.
// Only the main frame of an https page from the service's origin (scheme,
// host and port of `serviceBaseURL`) gets answers.
class VelmoraZovovudWindowController final : public ZovovudWindow,
                                             public WebViewEvents,
                                             public std::enable_shared_from_this<VelmoraZovovudWindowController> {
public:
    using AccountStatusOutcome = std::variant<BarRemoteAccountStatus, Error>;

    struct Dependencies {
        // Origins the window trusts and talks to (no trailing "/").
        std::string serviceBaseURL;
        std::string cliGatewayBaseURL;
        std::weak_ptr<VelmoraZovovudWindowDelegate> delegate;
        // Blocking, called on the window's work queue: the stored pass
        // (look-up only), and the pass to use (look-up, check, else issue).
        std::function<std::optional<std::string>()> resolveAccessToken;
        std::function<std::optional<std::string>()> resolveOrIssueAccessToken;
        // The pairing API's account status for a pass; `completion` runs
        // once, on the main thread. Called on the work queue.
        std::function<void(const std::string& accessToken, std::function<void(const AccountStatusOutcome&)> completion)>
            accountStatus;
        // The ChatGPT and Claude Code sign-in flows, driven one call at a
        // time from the work queue.
        std::shared_ptr<SignInFlow> chatGPTSignIn;
        std::shared_ptr<SignInFlow> claudeSignIn;
        // The ChatGPT sign-in address Codex returned, if it is one of the accepted ones.
        std::function<std::optional<std::string>(const std::string&)> authorizationURL;
        // The service page for one of the application's own sign-in links, if it is one.
        std::function<std::optional<std::string>(const std::string&)> onboardingURL;
        // Outlives the controller.
        DeviceAuthenticator* authenticator = nullptr;
        std::string applicationVersion;
        // Opens a URL in the member's default browser. Main thread.
        std::function<void(const std::string&)> openInBrowser;
        // Makes the window's web view; may return null when no view can be made.
        std::function<std::unique_ptr<WebView>(WebViewEvents&, const WebViewSettings&)> makeWebView;
        // Website data; empty: "$HOME/Library/Application Support/Velmora Zovovud/WebKit".
        std::string dataFolder;
    };

    static std::shared_ptr<VelmoraZovovudWindowController> create(Platform& platform, Dependencies dependencies);
    // Stops the work queue first (its running task finishes, queued ones are
    // dropped), then lets the view go.
    ~VelmoraZovovudWindowController() override;

    // ZovovudWindow
    void showWindow() override;
    void startSession() override;
    void publishStatus() override;
    void openChatGPTOnboarding(const std::string& url) override;
    std::optional<std::string> onboardingURL(const std::string& url) override;

    // Shows the window and asks the page to open its settings.
    void showSettings();
    // Whether the window can be shown here (makes the view on first call).
    bool hasWindow() { return view() != nullptr; }

    // WebViewEvents
    void didReceiveScriptMessage(const ScriptMessage& message) override;
    NavigationPolicy decidePolicyForNavigation(const std::optional<std::string>& url) override;
    void didFinishNavigation() override;
    void didRequestNewWindow(const std::string& targetURL) override;
    void runConfirmPanel(const std::string& message, const std::string& frameURL,
                         std::function<void(bool)> answer) override;

    // The bootstrap state, for the curious (tests, diagnostics).
    bool sessionBootstrapInFlight() const { return sessionBootstrapInFlight_; }
    bool awaitingSessionRedirect() const { return awaitingSessionRedirect_; }
    const WebViewSettings& webViewSettings() const { return settings_; }

private:
    VelmoraZovovudWindowController(Platform& platform, Dependencies dependencies);

    WebView* view();
    std::shared_ptr<VelmoraZovovudWindowDelegate> delegate() const { return d_.delegate.lock(); }
    std::string currentPath() const;
    bool showsServicePage() const;
    void load(const std::string& url, bool ignoreCache);

    void handle(const ZovovudBridgeMessage& message);
    void signIn(const ZovovudBridgeMessage& message, bool chatGPT);
    void setIntegration(const ZovovudBridgeMessage& message);
    void notify(const ZovovudBridgeMessage& message);
    void authenticate(const std::string& id);
    void unlock(const ZovovudBridgeMessage& message);
    void reply(const std::string& id, const nlohmann::json& result);
    void reject(const std::string& id, const std::string& message, const std::string& code);

    void prepareAccountSignIn(const std::string& accessToken);
    void loadSignedOutInterface();
    void showReconnectPage();

    // Runs `work` on the work queue and `then` on the main thread, each only
    // while the controller exists.
    void onWorkQueue(std::function<void(VelmoraZovovudWindowController&)> work);
    void onMain(std::function<void(VelmoraZovovudWindowController&)> work);

    Platform& platform_;
    Dependencies d_;
    WebViewSettings settings_;
    std::optional<std::string> onboardingURL_;
    bool sessionBootstrapInFlight_ = false;
    bool awaitingSessionRedirect_ = false;
    bool viewRequested_ = false;
    std::unique_ptr<WebView> webView_;
    // Last, so it stops before anything its tasks could reach goes away.
    std::shared_ptr<Queue> workQueue_;
};

}  // namespace velmora
