#pragma once

// window/: the web application's window and its script bridge.
// How the folders fit together: docs/architecture.md.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "chat/SignInFlow.hpp"
#include "platform/DeviceAuthentication.hpp"
#include "platform/Error.hpp"
#include "platform/Platform.hpp"
#include "platform/WebView.hpp"
#include "remote/BarRemoteAccountStatus.hpp"
#include "window/VelmoraZovovudWindowDelegate.hpp"
#include "window/ZovovudBridgeMessage.hpp"
#include "window/ZovovudWindow.hpp"

namespace velmora {

// The window hosting the service's web application and the page's script
// bridge. Main thread, except where noted.
//
// To build one: fill `Dependencies` (every function may be a small stand-in
// in tests) and call `create`. Nothing is loaded and no view is made until the
// first `startSession`, `showWindow`, `showSettings` or `openChatGPTOnboarding`;
// then `makeWebView` is called with this controller as the view's events. A
// window closed for `releaseDelay` lets its view go; showing it again makes a
// new view and starts a new session.
// Only the main frame of an https page from the service's origin (scheme,
// host and port of `serviceBaseURL`) gets answers.
class VelmoraZovovudWindowController final : public ZovovudWindow,
                                             public WebViewEvents,
                                             public std::enable_shared_from_this<VelmoraZovovudWindowController> {
public:
    using AccountStatusOutcome = std::variant<BarRemoteAccountStatus, Error>;

    // Two minutes: reopening soon after closing finds the page as it was;
    // later, a closed window costs no web processes.
    static constexpr double kDefaultReleaseDelay = 120;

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
        // Opens a URL in the member's default browser. Main thread. The
        // controller hands it https, http, mailto and tel URLs only.
        std::function<void(const std::string&)> openInBrowser;
        // Makes the window's web view; may return null when no view can be made.
        std::function<std::unique_ptr<WebView>(WebViewEvents&, const WebViewSettings&)> makeWebView;
        // Website data; empty: "$HOME/Library/Application Support/Velmora Zovovud/WebKit".
        std::string dataFolder;
        // Seconds a closed window keeps its view (and the page's processes);
        // then the view goes, and the next show makes a fresh one with a new
        // session. Zero or less: kept until quit.
        double releaseDelay = kDefaultReleaseDelay;
    };


    static std::shared_ptr<VelmoraZovovudWindowController> create(Platform& platform, Dependencies dependencies);
    // Main thread (work-queue tasks never hold the controller). Queued work
    // is skipped; a request or sign-in in flight is waited for and its answer
    // dropped: let the controller go after the platform cut requests short.
    ~VelmoraZovovudWindowController() override;

    // ZovovudWindow
    void showWindow() override;
    void startSession() override;
    void publishStatus() override;
    void openChatGPTOnboarding(const std::string& url) override;
    std::optional<std::string> onboardingURL(const std::string& url) override;

    // Shows the window and asks the page to open its settings.
    void showSettings();
    // The network may be back: a window showing that the service cannot be
    // reached tries again at once.
    void networkMayBeBack();
    // Whether the window shows that the service cannot be reached.
    bool showsUnreachablePage() const { return unreachable_; }
    // This computer's connection to the service changed: a page of ours that
    // shows it is brought up to date.
    void connectionDidChange();
    // Whether the window shows that the service's address is not https.
    bool showsPlainServicePage() const { return showsPlainServicePage_; }
    // Whether the window can be shown here (makes the view on first call; a
    // view let go after the window stayed closed is made again when shown).
    bool hasWindow() { return released_ || view() != nullptr; }

    // WebViewEvents
    void didReceiveScriptMessage(const ScriptMessage& message) override;
    NavigationPolicy decidePolicyForNavigation(const NavigationRequest& request) override;
    void didFinishNavigation() override;
    void didFailNavigation() override;
    void didRequestNewWindow(const NavigationRequest& request) override;
    void runConfirmPanel(const std::string& message, const std::string& frameURL,
                         std::function<void(bool)> answer) override;
    void didCloseWindow() override;

    // Whether the view was let go after the window stayed closed.
    bool viewReleased() const { return released_; }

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
    // The one way a URL leaves the window for the desktop: web, mail and
    // telephone addresses only.
    void handToDesktop(const std::string& url) const;

    void handle(const ZovovudBridgeMessage& message);
    void signIn(const ZovovudBridgeMessage& message, bool chatGPT);
    void setIntegration(const ZovovudBridgeMessage& message);
    void notify(const ZovovudBridgeMessage& message);
    void authenticate(const std::string& id);
    void unlock(const ZovovudBridgeMessage& message);
    // After the member cancels a prompt, a page's next ask is refused for a
    // few seconds, so no page can bring prompts up one after another.
    bool promptCoolingDown() const { return promptCoolDown_ != nullptr; }
    void coolDownPrompts();
    void reply(const std::string& id, const nlohmann::json& result);
    void reject(const std::string& id, const std::string& message, const std::string& code);

    void prepareAccountSignIn(const std::string& accessToken);
    void loadSignedOutInterface();
    void showReconnectPage();
    void showUnreachablePage();
    void showPlainServicePage();
    void retryUnreachable();
    void cancelRelease();
    void releaseView();

    using WeakSelf = std::weak_ptr<VelmoraZovovudWindowController>;
    // Runs `work` on the work queue with the dependencies, never holding the
    // controller: it (and with it the view) only ever goes on the main thread.
    void onWorkQueue(std::function<void(const Dependencies&, Platform&, const WeakSelf&)> work);
    // Runs `work` on the main thread if the controller still exists then.
    static void onMain(Platform& platform, const WeakSelf& weak, std::function<void(VelmoraZovovudWindowController&)> work);

    Platform& platform_;
    // Shared with the work queue's tasks, which may outlive the controller.
    std::shared_ptr<const Dependencies> dependencies_;
    const Dependencies& d_;
    WebViewSettings settings_;
    std::optional<std::string> onboardingURL_;
    bool sessionBootstrapInFlight_ = false;
    bool awaitingSessionRedirect_ = false;
    bool viewRequested_ = false;
    // The view went while the window was closed; the next show makes a new one.
    bool released_ = false;
    // Counts releases: answers to a bootstrap begun for a view that has gone are dropped.
    unsigned viewGeneration_ = 0;
    // The settings were asked for while the view was gone: opened once the new page is in.
    bool settingsWanted_ = false;
    std::shared_ptr<WorkItem> releaseWork_;
    // The service could not be reached; the next try and its delay.
    bool unreachable_ = false;
    double unreachableRetryDelay_ = 0;
    std::shared_ptr<WorkItem> unreachableRetry_;
    // The service's address is https; otherwise the window shows only a page
    // of its own saying so, with this computer's connection, kept up to date.
    bool secureService_ = false;
    bool showsPlainServicePage_ = false;
    std::string plainServicePage_;
    std::shared_ptr<WorkItem> promptCoolDown_;
    std::unique_ptr<WebView> webView_;
    // "app.velmora.zovovud.window". Last, so it stops before the rest goes.
    std::shared_ptr<Queue> workQueue_;
};

}  // namespace velmora
