#include "window/VelmoraZovovudWindowController.hpp"

#include <algorithm>
#include <utility>

#include "platform/Text.hpp"
#include "platform/WebURL.hpp"
#include "window/ZovovudBridgeScript.hpp"
#include "window/ZovovudOwnPages.hpp"
#include "window/ZovovudSessionRequests.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

constexpr const char* kWorkQueueLabel = "app.velmora.zovovud.window";
constexpr std::chrono::seconds kLoadTimeout{60};
constexpr const char* kAuthenticationReason = "Unlock Velmora";
// How long after a cancelled prompt a page's next ask is refused.
constexpr double kPromptCoolDownSeconds = 3;
constexpr const char* kPromptCoolingDownText = "Unlock was cancelled. Try again in a moment.";

constexpr const char* kSettingsScript =
    "document.querySelector('[data-desktop-open-settings], [data-open-settings]')?.click()";

// Tries after an unreachable service: 5 s, doubling up to a minute.
constexpr double kFirstUnreachableRetry = 5;
constexpr double kLongestUnreachableRetry = 60;

std::string stringOr(const json& object, const char* key, std::string fallback = {}) {
    auto value = object.find(key);
    return value != object.end() && value->is_string() ? value->get<std::string>() : fallback;
}

// This computer's connection as the delegate reports it; null when unknown.
json remoteConnection(VelmoraZovovudWindowDelegate* delegate) {
    if (!delegate) return json();
    json status = delegate->zovovudIntegrationStatus();
    if (!status.is_object()) return json();
    auto remote = status.find("remote");
    return remote != status.end() ? *remote : json();
}

}  // namespace

std::shared_ptr<VelmoraZovovudWindowController> VelmoraZovovudWindowController::create(Platform& platform,
                                                                                         Dependencies dependencies) {
    return std::shared_ptr<VelmoraZovovudWindowController>(
        new VelmoraZovovudWindowController(platform, std::move(dependencies)));
}

VelmoraZovovudWindowController::VelmoraZovovudWindowController(Platform& platform, Dependencies dependencies)
    : platform_(platform),
      dependencies_(std::make_shared<const Dependencies>(std::move(dependencies))),
      d_(*dependencies_),
      workQueue_(platform.dispatch.makeSerialQueue(kWorkQueueLabel)) {
    // Only an https service is ever trusted; otherwise no page may post.
    auto origin = parseWebURL(d_.serviceBaseURL);
    secureService_ = origin && origin->scheme == "https" && !origin->host.empty();
    if (secureService_) {
        settings_.trustedOrigin = origin->scheme + "://" + origin->host;
        if (origin->port) settings_.trustedOrigin += ":" + std::to_string(*origin->port);
    }
    settings_.dataFolder = !d_.dataFolder.empty()
                               ? d_.dataFolder
                               : platform.environment.homeDirectory() + "/Library/Application Support/Velmora Zovovud/WebKit";
    settings_.userScript = zovovudBridgeScript(d_.applicationVersion);
    settings_.messageHandlerName = kZovovudMessageHandlerName;
}

// The queue goes first: what it still holds is skipped, and the task that
// runs (a request or a sign-in, cut short when the application quits) is
// waited for, so no task outlives the platform.
VelmoraZovovudWindowController::~VelmoraZovovudWindowController() {
    if (unreachableRetry_) unreachableRetry_->cancel();
    if (promptCoolDown_) promptCoolDown_->cancel();
    if (releaseWork_) releaseWork_->cancel();
    workQueue_.reset();
}

WebView* VelmoraZovovudWindowController::view() {
    if (!viewRequested_ && d_.makeWebView) {
        viewRequested_ = true;
        webView_ = d_.makeWebView(*this, settings_);
    }
    return webView_.get();
}

std::string VelmoraZovovudWindowController::currentPath() const {
    if (!webView_) return {};
    auto url = parseWebURL(webView_->url());
    return url ? url->path : std::string();
}

// Without https no page of the service may load here (the navigation policy
// would cancel each one, leaving the window blank): the window says why instead.
void VelmoraZovovudWindowController::load(const std::string& url, bool ignoreCache) {
    if (released_) return;
    if (!secureService_) return showPlainServicePage();
    if (auto* webView = view()) webView->load(url, ignoreCache, kLoadTimeout);
}

void VelmoraZovovudWindowController::showPlainServicePage() {
    sessionBootstrapInFlight_ = false;
    awaitingSessionRedirect_ = false;
    auto* webView = view();
    if (!webView) return;
    auto delegate = this->delegate();
    std::string page = zovovudPlainServicePage(d_.serviceBaseURL, remoteConnection(delegate.get()));
    // Loaded whole each time the connection changes: a script sent to a page
    // still loading would be lost.
    if (showsPlainServicePage_ && page == plainServicePage_) return;
    showsPlainServicePage_ = true;
    plainServicePage_ = page;
    webView->setHidden(false);
    webView->loadHTML(page, "about:blank");
}

void VelmoraZovovudWindowController::onWorkQueue(
    std::function<void(const Dependencies&, Platform&, const WeakSelf&)> work) {
    workQueue_->async([dependencies = dependencies_, &platform = platform_, weak = weak_from_this(),
                       work = std::move(work)] {
        if (!weak.expired()) work(*dependencies, platform, weak);
    });
}

void VelmoraZovovudWindowController::onMain(Platform& platform, const WeakSelf& weak,
                                            std::function<void(VelmoraZovovudWindowController&)> work) {
    platform.dispatch.main().async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// MARK: - The window's operations

void VelmoraZovovudWindowController::showWindow() {
    cancelRelease();
    bool fresh = std::exchange(released_, false);
    auto* webView = view();
    if (!webView) return;
    webView->show();
    // The old view's session went with it, and session addresses are good once.
    if (fresh) startSession();
}

void VelmoraZovovudWindowController::showSettings() {
    bool fresh = released_;
    showWindow();
    if (!webView_) return;
    if (fresh) {
        settingsWanted_ = true;  // once the new session's page is in
        return;
    }
    webView_->evaluateJavaScript(kSettingsScript, [](std::optional<json>) {});
}

void VelmoraZovovudWindowController::didCloseWindow() {
    cancelRelease();
    if (d_.releaseDelay <= 0 || !webView_) return;
    std::weak_ptr<VelmoraZovovudWindowController> weak = weak_from_this();
    releaseWork_ = platform_.dispatch.main().asyncAfter(d_.releaseDelay, [weak] {
        if (auto self = weak.lock()) self->releaseView();
    });
}

void VelmoraZovovudWindowController::cancelRelease() {
    if (releaseWork_) releaseWork_->cancel();
    releaseWork_.reset();
}

// The view, its page and the page's processes go; what the window keeps is
// what the next show needs: a sign-in link waiting in `onboardingURL_`.
// Answers still on their way for the old view are dropped.
void VelmoraZovovudWindowController::releaseView() {
    releaseWork_.reset();
    if (!webView_) return;
    ++viewGeneration_;
    released_ = true;
    viewRequested_ = false;
    sessionBootstrapInFlight_ = false;
    awaitingSessionRedirect_ = false;
    settingsWanted_ = false;
    unreachable_ = false;
    showsPlainServicePage_ = false;
    unreachableRetryDelay_ = 0;
    if (unreachableRetry_) unreachableRetry_->cancel();
    unreachableRetry_.reset();
    webView_.reset();
}

void VelmoraZovovudWindowController::connectionDidChange() {
    if (showsPlainServicePage_ && webView_) showPlainServicePage();
}

void VelmoraZovovudWindowController::publishStatus() {
    if (showsPlainServicePage_) return connectionDidChange();
    if (!showsServicePage()) return;
    auto delegate = this->delegate();
    json status = delegate ? delegate->zovovudIntegrationStatus() : json::object();
    std::string text;
    try {
        text = json{{"schema", "velmora.zovovud-integrations.v1"}, {"status", status}}.dump();
    } catch (const json::exception&) {
        return;
    }
    webView_->evaluateJavaScript(
        "window.dispatchEvent(new CustomEvent('velmora:desktop-status',{detail:" + text + "}));",
        [](std::optional<json>) {});
}

void VelmoraZovovudWindowController::openChatGPTOnboarding(const std::string& url) {
    auto page = d_.onboardingURL ? d_.onboardingURL(url) : std::nullopt;
    if (!page) return;
    onboardingURL_ = *page;
    // Without a view the link waits for the bootstrap the next show starts.
    if (!released_ && !sessionBootstrapInFlight_ && !awaitingSessionRedirect_) {
        // Shown now, so it is not shown a second time when a later bootstrap ends.
        onboardingURL_.reset();
        load(*page, true);
    }
    showWindow();
}

std::optional<std::string> VelmoraZovovudWindowController::onboardingURL(const std::string& url) {
    return d_.onboardingURL ? d_.onboardingURL(url) : std::nullopt;
}

// MARK: - Session bootstrap

void VelmoraZovovudWindowController::startSession() {
    // A session only serves the window's pages; a released view gets a new
    // one when it is shown again.
    if (released_ || !view()) return;
    // Nothing the service could answer would be shown: no pass is looked up or issued.
    if (!secureService_) return showPlainServicePage();
    sessionBootstrapInFlight_ = true;
    unsigned generation = viewGeneration_;
    onWorkQueue([generation](const Dependencies& d, Platform& platform, const WeakSelf& weak) {
        auto accessToken = d.resolveOrIssueAccessToken ? d.resolveOrIssueAccessToken() : std::nullopt;
        if (!accessToken) {
            onMain(platform, weak, [generation](VelmoraZovovudWindowController& self) {
                if (self.viewGeneration_ == generation) self.loadSignedOutInterface();
            });
            return;
        }
        auto result = requestZovovudSessionURL(platform.http, d.serviceBaseURL, "session", "", *accessToken);
        onMain(platform, weak, [generation, result = std::move(result),
                                token = *accessToken](VelmoraZovovudWindowController& self) {
            if (self.viewGeneration_ != generation) return;
            if (const auto* url = std::get_if<std::string>(&result)) {
                self.awaitingSessionRedirect_ = true;
                self.load(*url, true);
                return;
            }
            const auto& failure = std::get<ZovovudSessionFailure>(result);
            if (failure.error.domain == "VelmoraZovovudSession" && failure.error.code == 409) {
                self.prepareAccountSignIn(token);
            } else {
                self.loadSignedOutInterface();
            }
        });
    });
}

void VelmoraZovovudWindowController::prepareAccountSignIn(const std::string& accessToken) {
    unsigned generation = viewGeneration_;
    onWorkQueue([accessToken, generation](const Dependencies& d, Platform& platform, const WeakSelf& weak) {
        auto code = requestZovovudDeviceLinkCode(platform.http, d.cliGatewayBaseURL, accessToken);
        onMain(platform, weak, [code, generation](VelmoraZovovudWindowController& self) {
            if (self.viewGeneration_ != generation) return;
            if (!code) {
                self.loadSignedOutInterface();
                return;
            }
            self.awaitingSessionRedirect_ = true;
            if (auto* webView = self.view()) webView->setHidden(true);
            self.load(self.d_.serviceBaseURL + "/api/account/session?code=" + *code, true);
        });
    });
}

void VelmoraZovovudWindowController::loadSignedOutInterface() {
    sessionBootstrapInFlight_ = false;
    awaitingSessionRedirect_ = false;
    std::string url = d_.serviceBaseURL + "/";
    if (onboardingURL_) {
        url = *onboardingURL_;
        onboardingURL_.reset();
    }
    load(url, true);
}

void VelmoraZovovudWindowController::showReconnectPage() {
    awaitingSessionRedirect_ = false;
    sessionBootstrapInFlight_ = false;
    if (!webView_) return;
    showsPlainServicePage_ = false;
    webView_->setHidden(false);
    webView_->loadHTML(zovovudReconnectPage(), "about:blank");
}

void VelmoraZovovudWindowController::didFailNavigation() {
    if (!webView_) return;
    showUnreachablePage();
}

void VelmoraZovovudWindowController::showUnreachablePage() {
    awaitingSessionRedirect_ = false;
    sessionBootstrapInFlight_ = false;
    unreachable_ = true;
    showsPlainServicePage_ = false;
    webView_->setHidden(false);
    webView_->loadHTML(zovovudUnreachablePage(), "about:blank");
    unreachableRetryDelay_ = unreachableRetryDelay_ == 0 ? kFirstUnreachableRetry
                                                         : std::min(unreachableRetryDelay_ * 2, kLongestUnreachableRetry);
    if (unreachableRetry_) unreachableRetry_->cancel();
    std::weak_ptr<VelmoraZovovudWindowController> weak = weak_from_this();
    unreachableRetry_ = platform_.dispatch.main().asyncAfter(unreachableRetryDelay_, [weak] {
        if (auto self = weak.lock()) self->retryUnreachable();
    });
}

void VelmoraZovovudWindowController::retryUnreachable() {
    if (!unreachable_ || sessionBootstrapInFlight_) return;
    if (unreachableRetry_) unreachableRetry_->cancel();
    unreachableRetry_.reset();
    // Session addresses are good once: a new try is a new bootstrap.
    startSession();
}

void VelmoraZovovudWindowController::networkMayBeBack() {
    if (!unreachable_) return;
    unreachableRetryDelay_ = 0;
    retryUnreachable();
}

void VelmoraZovovudWindowController::didFinishNavigation() {
    if (!webView_) return;
    if (webView_->url() == "about:blank") return;  // a page of ours
    showsPlainServicePage_ = false;
    if (unreachable_) {
        unreachable_ = false;
        unreachableRetryDelay_ = 0;
        if (unreachableRetry_) unreachableRetry_->cancel();
        unreachableRetry_.reset();
    }
    std::string path = currentPath();
    if (awaitingSessionRedirect_ && path == "/api/account/session") {
        std::weak_ptr<VelmoraZovovudWindowController> weak = weak_from_this();
        webView_->evaluateJavaScript("JSON.parse(document.body.innerText).ok === true",
                                     [weak](std::optional<json> value) {
                                         auto self = weak.lock();
                                         if (!self) return;
                                         if (value && value->is_boolean() && value->get<bool>()) {
                                             self->loadSignedOutInterface();
                                         } else {
                                             self->showReconnectPage();
                                         }
                                     });
        return;
    }
    webView_->setHidden(false);
    if (awaitingSessionRedirect_ && path != "/api/zovovud/session" && path != "/api/account/session") {
        awaitingSessionRedirect_ = false;
        sessionBootstrapInFlight_ = false;
        if (onboardingURL_) {
            std::string url = *onboardingURL_;
            onboardingURL_.reset();
            load(url, true);
        }
    }
    publishStatus();
    if (settingsWanted_ && !sessionBootstrapInFlight_ && !awaitingSessionRedirect_ && showsServicePage()) {
        settingsWanted_ = false;
        webView_->evaluateJavaScript(kSettingsScript, [](std::optional<json>) {});
    }
}

// MARK: - Navigation

void VelmoraZovovudWindowController::handToDesktop(const std::string& url) const {
    if (!d_.openInBrowser) return;
    if (auto handed = urlHandedToDesktop(url)) d_.openInBrowser(*handed);
}

// The service's pages (and about:) load here. Anything else is cancelled; a
// web or mail address the member followed in the main frame opens in the
// browser, while scripts, frames and redirects never open anything, so a page
// cannot open the browser on its own.
NavigationPolicy VelmoraZovovudWindowController::decidePolicyForNavigation(const NavigationRequest& request) {
    if (!request.url) return NavigationPolicy::cancel;
    const std::string& url = *request.url;
    auto parsed = parseWebURL(url);
    if (parsed && parsed->scheme == "about") return NavigationPolicy::allow;
    if (isServiceHTTPSURL(url, d_.serviceBaseURL)) return NavigationPolicy::allow;
    bool browserScheme = parsed && (parsed->scheme == "https" || parsed->scheme == "http" || parsed->scheme == "mailto");
    if (browserScheme && request.isMainFrame && request.isUserGesture) handToDesktop(url);
    return NavigationPolicy::cancel;
}

// A new window for one of the service's pages replaces this one; a web, mail
// or telephone address the member asked for goes to the desktop; anything
// else (local files, other programs' link schemes, scripts, inline data) is
// dropped.
void VelmoraZovovudWindowController::didRequestNewWindow(const NavigationRequest& request) {
    if (!request.url || request.url->empty()) return;
    const std::string& url = *request.url;
    if (isServiceHTTPSURL(url, d_.serviceBaseURL)) {
        if (webView_) webView_->load(url, false, kLoadTimeout);
        return;
    }
    if (request.isUserGesture) handToDesktop(url);
}

void VelmoraZovovudWindowController::runConfirmPanel(const std::string& message, const std::string& frameURL,
                                                     std::function<void(bool)> answer) {
    if (!webView_ || !isServiceHTTPSURL(frameURL, d_.serviceBaseURL)) {
        answer(false);
        return;
    }
    webView_->confirm(message, std::move(answer));
}

// MARK: - The bridge

void VelmoraZovovudWindowController::didReceiveScriptMessage(const ScriptMessage& message) {
    if (!webView_ || message.name != kZovovudMessageHandlerName) return;
    if (!isTrustedZovovudFrame(message, webView_->url(), d_.serviceBaseURL)) return;
    auto request = parseZovovudBridgeMessage(message.body);
    if (!request) return;
    handle(*request);
}

void VelmoraZovovudWindowController::handle(const ZovovudBridgeMessage& message) {
    const std::string& action = message.action;
    if (action == "codex-auth") return signIn(message, true);
    if (action == "claude-auth") return signIn(message, false);
    if (action == "status" || action == "refresh") {
        auto delegate = this->delegate();
        reply(message.id, delegate ? delegate->zovovudIntegrationStatus() : json::object());
        if (action == "refresh") publishStatus();
        return;
    }
    if (action == "set-integration") return setIntegration(message);
    if (action == "notify") return notify(message);
    if (action == "authenticate") return authenticate(message.id);
    if (action == "unlock") return unlock(message);
    reject(message.id, "That Velmora Zovovud action is not supported.", "unsupported_action");
}

void VelmoraZovovudWindowController::signIn(const ZovovudBridgeMessage& message, bool chatGPT) {
    std::string path = currentPath();
    if (chatGPT ? path != "/chatgpt" && path != "/chatgpt.html" : path != "/claude" && path != "/claude.html") {
        reject(message.id, chatGPT ? "Open ChatGPT setup to continue." : "Open Claude Code setup to continue.",
               "onboarding_required");
        return;
    }
    std::string failureCode = chatGPT ? "codex_signin_failed" : "claude_signin_failed";
    std::string signInAction = stringOr(message.payload, "action");
    onWorkQueue([id = message.id, chatGPT, failureCode, signInAction](const Dependencies& d, Platform& platform,
                                                                      const WeakSelf& weak) {
        auto flow = chatGPT ? d.chatGPTSignIn : d.claudeSignIn;
        json result;
        try {
            if (!flow) throw Error("VelmoraZovovudWindow", 1, "That sign-in action is unavailable.");
            result = flow->perform(signInAction);
        } catch (const std::exception& error) {
            onMain(platform, weak, [id, failureCode, message = std::string(error.what())](VelmoraZovovudWindowController& self) {
                self.reject(id, message, failureCode);
            });
            return;
        }
        std::optional<std::string> authorizationURL;
        if (chatGPT && result.is_object()) {
            if (auto found = result.find("authURL"); found != result.end()) {
                if (found->is_string() && d.authorizationURL) authorizationURL = d.authorizationURL(found->get<std::string>());
                result.erase(found);
            }
        }
        onMain(platform, weak, [id, result = std::move(result), authorizationURL](VelmoraZovovudWindowController& self) {
            if (authorizationURL) self.handToDesktop(*authorizationURL);
            self.reply(id, result);
        });
    });
}

void VelmoraZovovudWindowController::setIntegration(const ZovovudBridgeMessage& message) {
    std::string target = lowercased(stringOr(message.payload, "target"));
    auto enabled = message.payload.find("enabled");
    if ((target != "codex" && target != "claude") || enabled == message.payload.end() || !enabled->is_boolean()) {
        reject(message.id, "That desktop integration is not supported.", "unsupported_integration");
        return;
    }
    bool wanted = enabled->get<bool>();
    if (auto delegate = this->delegate()) delegate->zovovudSetIntegration(target, wanted);
    reply(message.id, {{"accepted", true}, {"target", target}, {"enabled", wanted}});
}

void VelmoraZovovudWindowController::notify(const ZovovudBridgeMessage& message) {
    std::string type = stringOr(message.payload, "type");
    if (type == "signed-out") {
        if (auto delegate = this->delegate()) delegate->zovovudDidRequestSignOut();
    } else if (type == "signed-in") {
        onWorkQueue([](const Dependencies& d, Platform& platform, const WeakSelf& weak) {
            auto accessToken = d.resolveAccessToken ? d.resolveAccessToken() : std::nullopt;
            if (!accessToken || !d.accountStatus) return;
            d.accountStatus(*accessToken, [weak](const AccountStatusOutcome& outcome) {
                auto self = weak.lock();
                if (!self) return;
                if (auto delegate = self->delegate()) delegate->zovovudAccountStatusDidArrive(outcome);
            });
        });
    }
    reply(message.id, {{"received", true}});
}

void VelmoraZovovudWindowController::coolDownPrompts() {
    if (promptCoolDown_) promptCoolDown_->cancel();
    std::weak_ptr<VelmoraZovovudWindowController> weak = weak_from_this();
    promptCoolDown_ = platform_.dispatch.main().asyncAfter(kPromptCoolDownSeconds, [weak] {
        if (auto self = weak.lock()) self->promptCoolDown_.reset();
    });
}

void VelmoraZovovudWindowController::authenticate(const std::string& id) {
    if (!d_.authenticator) {
        reject(id, "Set up a login password or fingerprint on this computer to unlock Velmora.", "authentication_cancelled");
        return;
    }
    if (promptCoolingDown()) {
        reject(id, kPromptCoolingDownText, "authentication_cancelled");
        return;
    }
    std::weak_ptr<VelmoraZovovudWindowController> weak = weak_from_this();
    d_.authenticator->authenticate(kAuthenticationReason, [weak, id](std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            self->coolDownPrompts();
            self->reject(id, error->message, "authentication_cancelled");
        } else {
            self->reply(id, {{"authenticated", true}});
        }
    });
}

void VelmoraZovovudWindowController::unlock(const ZovovudBridgeMessage& message) {
    std::string appSession = stringOr(message.payload, "appSession");
    if (!isZovovudAppSession(appSession)) {
        reject(message.id, "That Velmora app session could not be verified.", "invalid_app_session");
        return;
    }
    if (!d_.authenticator) {
        reject(message.id, "Set up a login password or fingerprint on this computer to unlock Velmora.", "unlock_cancelled");
        return;
    }
    if (promptCoolingDown()) {
        reject(message.id, kPromptCoolingDownText, "unlock_cancelled");
        return;
    }
    std::weak_ptr<VelmoraZovovudWindowController> weak = weak_from_this();
    d_.authenticator->authenticate(kAuthenticationReason, [weak, id = message.id, appSession](std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            self->coolDownPrompts();
            self->reject(id, error->message, "unlock_cancelled");
            return;
        }
        self->onWorkQueue([id, appSession](const Dependencies& d, Platform& platform, const WeakSelf& weak) {
            auto accessToken = d.resolveOrIssueAccessToken ? d.resolveOrIssueAccessToken() : std::nullopt;
            if (!accessToken) {
                onMain(platform, weak, [id](VelmoraZovovudWindowController& self) {
                    self.reject(id, "Connect Velmora Zovovud to your account first.", "zovovud_account_required");
                });
                return;
            }
            auto result = requestZovovudSessionURL(platform.http, d.serviceBaseURL, "unlock", appSession, *accessToken);
            onMain(platform, weak, [id, result = std::move(result)](VelmoraZovovudWindowController& self) {
                if (const auto* url = std::get_if<std::string>(&result)) {
                    self.reply(id, {{"url", *url}});
                } else {
                    self.reject(id, std::get<ZovovudSessionFailure>(result).error.message, "unlock_ticket_failed");
                }
            });
        });
    });
}

bool VelmoraZovovudWindowController::showsServicePage() const {
    return webView_ && isServiceHTTPSURL(webView_->url(), d_.serviceBaseURL);
}

// Replies that arrive after the page moved on are only delivered to the service's own pages.
void VelmoraZovovudWindowController::reply(const std::string& id, const json& result) {
    if (!showsServicePage()) return;
    if (auto script = zovovudReplyScript(id, result)) webView_->evaluateJavaScript(*script, [](std::optional<json>) {});
}

void VelmoraZovovudWindowController::reject(const std::string& id, const std::string& message, const std::string& code) {
    if (!showsServicePage()) return;
    if (auto script = zovovudRejectScript(id, message, code)) {
        webView_->evaluateJavaScript(*script, [](std::optional<json>) {});
    }
}

}  // namespace velmora
