#pragma once

#include <chrono>
#include <cstdint>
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
// page, forgets a login after 600 seconds (a timer ends it then, without
// waiting for the next call). Its Codex ends once the account is signed in.
//
// `perform` is called one at a time from the window's work queue; `reset` may
// come from any thread. Requests to Codex run without the state lock held, so
// `reset` never waits on Codex and ends a request under way at once.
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
    // Shared with the timer that ends a login at its time limit, which holds it weakly.
    struct State {
        std::mutex mutex;  // guards the fields below; never held while Codex is asked
        std::shared_ptr<CodexOnboardingClient> client;
        std::optional<std::string> loginID;
        std::optional<std::chrono::steady_clock::time_point> loginStarted;
        std::shared_ptr<WorkItem> expiry;
        // Counts logins started and resets, so that a timer knows whether its login is still the pending one.
        std::uint64_t generation = 0;
    };
    // Drops the client and the pending login, when `generation` (if given) is still current.
    static void forget(State& state, std::optional<std::uint64_t> generation = std::nullopt);

    std::shared_ptr<CodexOnboardingClient> currentClient();
    std::shared_ptr<CodexOnboardingClient> startClient(const std::string& executable);
    nlohmann::json afterClient(const std::string& action, const std::shared_ptr<CodexOnboardingClient>& client);

    Platform& platform_;
    ExecutableLookup resolveExecutable_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora
