#include "chat/VelmoraChatGPTOnboarding.hpp"

#include "platform/ToolSearch.hpp"

#include <algorithm>
#include <iterator>

#include "chat/SubscriptionCodexClient.hpp"
#include "platform/Constants.hpp"
#include "platform/Error.hpp"
#include "platform/WebURL.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraChatGPTOnboarding";
constexpr const char* kUnavailable = "That sign-in action is unavailable.";
constexpr const char* kRequestFailed = "Codex could not complete the sign-in request.";
constexpr const char* kCouldNotFinish =
    "ChatGPT sign-in could not finish. Check that Codex is up to date, then try again.";
constexpr const char* kCancelledOrExpired = "ChatGPT sign-in was cancelled or expired.";
constexpr const char* kUnsupportedSignIn =
    "Codex did not return a supported ChatGPT sign-in. Update Codex and try again.";

[[noreturn]] void fail(const char* message) { throw Error(kDomain, 1, message); }

// A message this flow raises itself: it reaches the member as it is, where
// any other failure of Codex becomes the general one.
struct OwnFailure {
    const char* message;
};

std::string stringMember(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool isCode(const std::string& code) {
    return code.size() == 16 &&
           std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

CodexOnboardingClient::CodexOnboardingClient(Processes& processes, FileSystem& files, Options options)
    : options_(std::move(options)),
      child_(processes, files,
             JsonRpcChild::Handlers{
                 [this](const std::string& method, const json& params) {
                     if (method != "account/login/completed") return;
                     auto success = params.find("success");
                     if (success != params.end() && *success == false) failedLogin_ = true;
                 },
                 [](const std::string&, const json&) {
                     return json{{"error", {{"code", -32601}, {"message", "Unsupported request"}}}};
                 },
                 {},
                 {}}) {}

CodexOnboardingClient::~CodexOnboardingClient() { child_.stop(); }

void CodexOnboardingClient::start() {
    JsonLineProcess::Options launch;
    launch.spec.executable = options_.executable;
    launch.spec.arguments = {"-c", "model_provider=\"openai\"", "app-server", "--stdio"};
    launch.spec.workingDirectory = options_.workingDirectory;
    launch.spec.environment = options_.environment;
    // Whatever Codex starts ends with it.
    launch.spec.newProcessGroup = true;
    launch.bufferLimit = options_.bufferLimit;
    child_.launch(std::move(launch));
    try {
        request("initialize",
                json{{"clientInfo", {{"name", "velmora_chatgpt_onboarding"}, {"title", "Velmora Zovovud"}, {"version", "1.0"}}}});
        if (!child_.notify("initialized", json::object(), options_.requestTimeout)) fail(kRequestFailed);
    } catch (...) {
        stop();
        throw;
    }
}

json CodexOnboardingClient::request(const std::string& method, const json& params) {
    auto outcome = child_.request(method, params, options_.requestTimeout);
    if (!outcome) fail(kRequestFailed);
    return std::move(outcome.result);
}

bool CodexOnboardingClient::failedLogin() {
    auto lock = child_.process().lock();
    return failedLogin_;
}

VelmoraChatGPTOnboarding::VelmoraChatGPTOnboarding(Platform& platform, ExecutableLookup resolveExecutable)
    : platform_(platform), resolveExecutable_(std::move(resolveExecutable)) {
    if (!resolveExecutable_) {
        resolveExecutable_ = [&platform] {
            return codexExecutableLocation(platform);
        };
    }
}

VelmoraChatGPTOnboarding::~VelmoraChatGPTOnboarding() { reset(); }

void VelmoraChatGPTOnboarding::forget(State& state, std::optional<std::uint64_t> generation) {
    std::shared_ptr<CodexOnboardingClient> client;
    std::shared_ptr<WorkItem> expiry;
    {
        std::lock_guard lock(state.mutex);
        if (generation && *generation != state.generation) return;
        client = std::move(state.client);
        state.client.reset();
        state.loginID.reset();
        state.loginStarted.reset();
        expiry = std::move(state.expiry);
        state.expiry.reset();
        ++state.generation;
    }
    if (expiry) expiry->cancel();
    if (client) client->stop();
}

void VelmoraChatGPTOnboarding::reset() { forget(*state_); }

std::shared_ptr<CodexOnboardingClient> VelmoraChatGPTOnboarding::currentClient() {
    std::lock_guard lock(state_->mutex);
    return state_->client;
}

json VelmoraChatGPTOnboarding::perform(const std::string& action) {
    if (action != "status" && action != "start" && action != "cancel") fail(kUnavailable);

    if (action == "cancel") {
        std::optional<std::string> loginID;
        std::shared_ptr<CodexOnboardingClient> client;
        {
            std::lock_guard lock(state_->mutex);
            loginID = state_->loginID;
            client = state_->client;
        }
        if (loginID && client) {
            try {
                client->request("account/login/cancel", json{{"loginId", *loginID}});
            } catch (...) {
                // The login is forgotten whatever Codex says.
            }
        }
        reset();
        return json{{"status", "signed-out"}};
    }

    bool expired = false;
    {
        std::lock_guard lock(state_->mutex);
        expired = state_->loginStarted && platform_.clock.monotonicNow() - *state_->loginStarted > kLoginLifetime;
    }
    if (expired) reset();

    auto executable = resolveExecutable_();
    if (!executable) return json{{"status", "missing"}};

    try {
        auto client = currentClient();
        if (!client) client = startClient(*executable);
        return afterClient(action, client);
    } catch (const OwnFailure& failure) {
        reset();
        fail(failure.message);
    } catch (...) {
        reset();
        fail(kCouldNotFinish);
    }
}

std::shared_ptr<CodexOnboardingClient> VelmoraChatGPTOnboarding::startClient(const std::string& executable) {
    CodexOnboardingClient::Options options;
    options.executable = executable;
    options.workingDirectory = platform_.environment.homeDirectory();
    options.environment = platform_.environment.all();
    addToolFolder(options.environment, executable);
    auto client = std::make_shared<CodexOnboardingClient>(platform_.processes, platform_.files, std::move(options));
    // Kept before it starts, so a reset ends its handshake too.
    std::shared_ptr<CodexOnboardingClient> replaced;
    {
        std::lock_guard lock(state_->mutex);
        replaced = std::exchange(state_->client, client);
    }
    if (replaced) replaced->stop();
    client->start();
    return client;
}

json VelmoraChatGPTOnboarding::afterClient(const std::string& action, const std::shared_ptr<CodexOnboardingClient>& client) {
    json read = client->request("account/read", json{{"refreshToken", false}});
    json account = read.value("account", json());
    if (account.is_object() && stringMember(account, "type") == "chatgpt") {
        // Signed in: nothing is left for this Codex to do.
        reset();
        return json{{"status", "signed-in"},
                    {"email", stringMember(account, "email")},
                    {"planType", stringMember(account, "planType")}};
    }
    if (client->failedLogin()) throw OwnFailure{kCancelledOrExpired};
    {
        std::lock_guard lock(state_->mutex);
        if (state_->loginID) return json{{"status", "pending"}};
    }
    if (action == "status") return json{{"status", "signed-out"}};

    json started = client->request("account/login/start", json{{"type", "chatgpt"}});
    std::string loginID = stringMember(started, "loginId");
    auto authURL = started.contains("authUrl") && started["authUrl"].is_string()
                       ? authorizationURL(started["authUrl"].get<std::string>())
                       : std::nullopt;
    if (loginID.empty() || !authURL) throw OwnFailure{kUnsupportedSignIn};
    std::shared_ptr<WorkItem> previous;
    {
        std::lock_guard lock(state_->mutex);
        state_->loginID = loginID;
        state_->loginStarted = platform_.clock.monotonicNow();
        std::uint64_t generation = ++state_->generation;
        previous = std::exchange(
            state_->expiry,
            platform_.dispatch.global().asyncAfter(
                std::chrono::duration<double>(kLoginLifetime).count(),
                [weak = std::weak_ptr<State>(state_), generation] {
                    if (auto state = weak.lock()) forget(*state, generation);
                }));
    }
    if (previous) previous->cancel();
    return json{{"status", "pending"}, {"authURL", *authURL}};
}

std::optional<std::string> VelmoraChatGPTOnboarding::authorizationURL(const std::string& text) {
    auto url = parseWebURL(text);
    if (!url || url->scheme != "https" || url->user || url->password || url->port) return std::nullopt;
    const auto& hosts = constants::kOpenAISignInHosts;
    if (std::find(std::begin(hosts), std::end(hosts), url->host) == std::end(hosts)) return std::nullopt;
    return text;
}

std::optional<std::string> VelmoraChatGPTOnboarding::onboardingURL(const std::string& url,
                                                                  const std::string& serviceBaseURL) {
    std::string rest;
    if (url.starts_with("velmora-desktop://")) {
        rest = url.substr(18);
    } else if (url.starts_with("velmora://")) {
        rest = url.substr(10);
    } else {
        return std::nullopt;
    }
    rest = rest.substr(0, rest.find('#'));
    auto queryStart = rest.find('?');
    bool hasQuery = queryStart != std::string::npos;
    std::string query = hasQuery ? rest.substr(queryStart + 1) : std::string();
    rest = rest.substr(0, queryStart);
    auto pathStart = rest.find('/');
    std::string host = rest.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    // A user, password or port would show in the host part.
    if ((host != "chatgpt" && host != "claude") || (!path.empty() && path != "/")) return std::nullopt;
    std::string code;
    if (hasQuery && !query.empty()) {
        if (query.find('&') != std::string::npos) return std::nullopt;
        auto equals = query.find('=');
        if (query.substr(0, equals) != "code") return std::nullopt;
        code = equals == std::string::npos ? std::string() : query.substr(equals + 1);
        if (!code.empty() && !isCode(code)) return std::nullopt;
    }
    return serviceBaseURL + "/" + host + (code.empty() ? "" : "?code=" + code);
}

}  // namespace velmora
