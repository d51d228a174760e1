#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeWebView.hpp"
#include "app/OnboardingURL.hpp"
#include "remote/VelmoraRemotePairingAPI.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"
#include "window/VelmoraZovovudWindowController.hpp"

namespace velmora::testing {

// The service speaks https to the window; the loopback server answers the
// same requests in plain HTTP on the same port, as a TLS front would.
class LoopbackHttpsFront final : public HttpClient {
public:
    explicit LoopbackHttpsFront(HttpClient& real) : real_(real) {}
    HttpResponse send(const HttpRequest& request) override {
        HttpRequest plain = request;
        if (plain.url.rfind("https://127.0.0.1:", 0) == 0) plain.url.replace(0, 5, "http");
        return real_.send(plain);
    }

private:
    HttpClient& real_;
};

// The application's side of the window.
struct RecordingDelegate final : VelmoraZovovudWindowDelegate {
    nlohmann::json zovovudIntegrationStatus() override { return status; }
    void zovovudSetIntegration(const std::string& target, bool enabled) override {
        switches.push_back(target + (enabled ? " on" : " off"));
    }
    void zovovudDidRequestSignOut() override { ++signOuts; }
    void zovovudAccountStatusDidArrive(const std::variant<BarRemoteAccountStatus, Error>& outcome) override {
        accountOutcomes.push_back(outcome);
    }

    nlohmann::json status = {{"schema", "velmora.zovovud-integrations.v1"}, {"codex", {{"state", "off"}}}};
    std::vector<std::string> switches;
    int signOuts = 0;
    std::vector<std::variant<BarRemoteAccountStatus, Error>> accountOutcomes;
};

// A sign-in flow answering from a script: each call takes the next answer
// (a result, or an Error to throw).
struct ScriptedSignInFlow final : SignInFlow {
    nlohmann::json perform(const std::string& action) override {
        std::lock_guard lock(mutex);
        actions.push_back(action);
        if (answers.empty()) return {{"status", "signed-out"}};
        auto answer = answers.front();
        answers.pop_front();
        if (auto* error = std::get_if<Error>(&answer)) throw *error;
        return std::get<nlohmann::json>(answer);
    }
    void reset() override {}

    std::mutex mutex;
    std::vector<std::string> actions;
    std::deque<std::variant<nlohmann::json, Error>> answers;
};

// Records each prompt; the test answers it.
struct PromptingAuthenticator final : DeviceAuthenticator {
    void authenticate(const std::string& reason, std::function<void(std::optional<Error>)> completion) override {
        reasons.push_back(reason);
        pending.push_back(std::move(completion));
    }
    void answer(std::optional<Error> error) {
        ASSERT_FALSE(pending.empty());
        auto completion = std::move(pending.front());
        pending.pop_front();
        completion(std::move(error));
    }
    std::vector<std::string> reasons;
    std::deque<std::function<void(std::optional<Error>)>> pending;
};

inline const std::string kPass = "vlm_guest_window";
inline const std::string kAppSession = "AbCdEfGhIjKlMnOpQrStUvWx_-12";

// A window controller around a loopback service (session endpoint, device
// link, account status), with every queue run by hand: the test thread plays
// the main thread. With `plainHttpService` the window is told the service's
// address in plain http, as the devservice's is.
struct WindowHarness {
    explicit WindowHarness(bool plainHttpService = false) {
        if (plainHttpService) base = "http://127.0.0.1:" + std::to_string(service.port());
        service.setHandler([this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            if (request.path == "/api/zovovud/session") return sessionReply;
            if (request.path == "/api/cli/v1/device-link") return deviceLinkReply;
            if (request.path == "/api/remote/account") return CannedResponse{200, R"({"signedIn":true,"username":" ada "})"};
            return CannedResponse{404, ""};
        });
        platform.config.serviceBaseURL = base;
        platform.config.cliGatewayBaseURL = base;
        sessionReply = {200, nlohmann::json{{"url", base + "/api/zovovud/session?token=one-time"}}.dump()};
        deviceLinkReply = {201, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWX"})"};

        VelmoraZovovudWindowController::Dependencies d;
        d.serviceBaseURL = base;
        d.cliGatewayBaseURL = base;
        d.delegate = delegate;
        d.resolveAccessToken = [this] { return storedPass(); };
        d.resolveOrIssueAccessToken = [this] { return storedPass(); };
        d.accountStatus = [this](const std::string& token, auto completion) {
            VelmoraRemotePairingAPI::accountStatus(platform, token,
                                                   [completion](const VelmoraRemotePairingAPI::AccountStatusResult& result) {
                                                       completion(result);
                                                   });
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
        d.makeWebView = [this](WebViewEvents& events, const WebViewSettings& settings) {
            ++viewsMade;
            if (!viewCanBeMade) return std::unique_ptr<FakeWebView>();
            auto made = std::make_unique<FakeWebView>(events, settings);
            view = made.get();
            return made;
        };
        controller = VelmoraZovovudWindowController::create(platform, std::move(d));
    }
    ~WindowHarness() {
        controller.reset();
        dispatch.runUntilIdle();
    }

    std::optional<std::string> storedPass() {
        std::lock_guard lock(mutex);
        return pass;
    }
    bool pumpUntil(const std::function<bool()>& condition) {
        return waitUntil([&] {
            dispatch.runUntilIdle();
            return condition();
        });
    }
    std::vector<RecordedRequest> requestsTo(const std::string& path) {
        std::vector<RecordedRequest> found;
        for (auto& request : service.requests()) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    // A page of the service in the main frame, ready to post.
    void openServicePage(const std::string& path = "/") {
        controller->showWindow();
        view->setURL(base + path);
    }
    ScriptMessage messageFromPage(const nlohmann::json& body) {
        ScriptMessage message;
        message.name = "velmoraZovovud";
        message.body = body.dump();
        message.isMainFrame = true;
        message.originScheme = "https";
        message.originHost = "127.0.0.1";
        message.originPort = service.port();
        return message;
    }
    // Posts {id, action, payload} from the service's main frame.
    void post(const std::string& id, const std::string& action, std::optional<nlohmann::json> payload = std::nullopt) {
        nlohmann::json body = {{"id", id}, {"action", action}};
        if (payload) body["payload"] = *payload;
        controller->didReceiveScriptMessage(messageFromPage(body));
    }
    // The replies to `id` so far.
    std::vector<nlohmann::json> repliesTo(const std::string& id) {
        std::vector<nlohmann::json> found;
        for (auto& reply : view->replies()) {
            if (reply["id"] == id) found.push_back(reply);
        }
        return found;
    }
    bool answered(const std::string& id) {
        return pumpUntil([&] { return !repliesTo(id).empty(); });
    }
    nlohmann::json rejection(const std::string& message, const std::string& code, const std::string& id) {
        return {{"id", id}, {"ok", false}, {"error", message}, {"code", code}};
    }

    TestPlatform t;
    ManualDispatch dispatch;
    LoopbackHttpsFront http{t.http};
    Platform platform{dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, http,
                      t.webSockets, t.platform.config};
    LoopbackHttpServer service{{}};
    std::string base = "https://127.0.0.1:" + std::to_string(service.port());
    std::mutex mutex;
    CannedResponse sessionReply;
    CannedResponse deviceLinkReply;
    std::optional<std::string> pass = kPass;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<ScriptedSignInFlow> chatGPT = std::make_shared<ScriptedSignInFlow>();
    std::shared_ptr<ScriptedSignInFlow> claude = std::make_shared<ScriptedSignInFlow>();
    PromptingAuthenticator authenticator;
    std::vector<std::string> browser;
    // The desktop cannot make a web view when false.
    bool viewCanBeMade = true;
    int viewsMade = 0;
    FakeWebView* view = nullptr;
    std::shared_ptr<VelmoraZovovudWindowController> controller;
};

}  // namespace velmora::testing
