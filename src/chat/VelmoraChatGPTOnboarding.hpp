#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/JsonRpcChild.hpp"
#include "chat/SignInFlow.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The sign-in Codex app-server ("<codex> -c model_provider=\"openai\"
// app-server --stdio", run in the home folder with our environment) and the
// one thing its reader keeps besides replies: whether Codex reported a failed
// login.
class CodexOnboardingClient {
public:
    struct Options {
        std::string executable;
        std::string workingDirectory;
        EnvironmentMap environment;  // the program's own, as it is
        std::chrono::duration<double> requestTimeout = std::chrono::seconds(20);
        std::size_t bufferLimit = 1'000'000;
    };

    CodexOnboardingClient(Processes& processes, FileSystem& files, Options options);
    ~CodexOnboardingClient();

    // Launches the process and shakes hands. Throws the launch Error, or
    // "Codex could not complete the sign-in request." when the handshake
    // fails (the process stopped then).
    void start();

    // The request's "result" object; throws "Codex could not complete the
    // sign-in request." for no reply in time, an error or a result that is
    // not an object.
    nlohmann::json request(const std::string& method, const nlohmann::json& params);

    // Codex sent "account/login/completed" with "success" false.
    bool failedLogin();

    // Returns at once; see JsonLineProcess::stop.
    void stop() { child_.stop(); }
    bool waitForExit(std::chrono::milliseconds timeout) { return child_.waitForExit(timeout); }

private:
    Options options_;
    // Guarded by child_'s lock.
    bool failedLogin_ = false;
    // Last: it is stopped, and its reader detached, before the state above goes away.
    JsonRpcChild child_;
};

// Signs Codex in with the member's ChatGPT account from the desktop window:
// reads the account, starts a browser login and hands its address to the
// page, forgets a login after 600 seconds.
//
// `perform` is called one at a time from the window's work queue; `reset` may
// come from any thread. Requests to Codex run without the state lock held, so
// `reset` never waits on Codex.
class VelmoraChatGPTOnboarding final : public SignInFlow {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;

    // With no lookup, Codex is found at its fixed locations.
    explicit VelmoraChatGPTOnboarding(Platform& platform, ExecutableLookup resolveExecutable = {});
    ~VelmoraChatGPTOnboarding() override;

    // "status", "start" or "cancel"; throws Error (domain
    // VelmoraChatGPTOnboarding) with the member's message.
    nlohmann::json perform(const std::string& action) override;
    // Stops and drops the client and forgets the pending login.
    void reset() override;

    // The authorization address Codex returned, accepted only as https on one
    // of OpenAI's sign-in hosts, with no user, password or port.
    static std::optional<std::string> authorizationURL(const std::string& text);

    // The service page that continues a sign-in begun elsewhere, for the
    // program's own deep link: scheme "velmora" or "velmora-desktop", host
    // "chatgpt" or "claude", no user, password or port, path empty or "/", at
    // most one query item, named "code", whose non-empty value is 16
    // upper-case hexadecimal digits. The page is `serviceBaseURL` + "/" +
    // host, plus "?code=" + code when a code was given.
    static std::optional<std::string> onboardingURL(const std::string& url, const std::string& serviceBaseURL);

    static constexpr auto kLoginLifetime = std::chrono::seconds(600);

private:
    std::shared_ptr<CodexOnboardingClient> currentClient();
    std::shared_ptr<CodexOnboardingClient> startClient(const std::string& executable);
    nlohmann::json afterClient(const std::string& action, const std::shared_ptr<CodexOnboardingClient>& client);

    Platform& platform_;
    ExecutableLookup resolveExecutable_;

    std::mutex mutex_;  // guards the three below; never held while Codex is asked
    std::shared_ptr<CodexOnboardingClient> client_;
    std::optional<std::string> loginID_;
    std::optional<std::chrono::steady_clock::time_point> loginStarted_;
};

}  // namespace velmora
