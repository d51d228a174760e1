#include "chat/VelmoraClaudeOnboarding.hpp"

#include "chat/ChatEngine.hpp"
#include "chat/ClaudeCodeCommandLine.hpp"
#include "chat/PrintedSignInURL.hpp"
#include "chat/VelmoraClaudeSubscription.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Error.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraClaudeSubscription";
constexpr const char* kUnavailable = "That sign-in action is unavailable.";
constexpr const char* kRequestFailed = "Claude Code could not complete the request. Check sign-in and update Claude Code.";

// A login told to end gets this long before it is killed.
constexpr auto kTerminationGrace = std::chrono::seconds(2);

// Returns at once: the group is signalled and reaped in the background.
void endLogin(const std::shared_ptr<ChildProcess>& login) {
    if (!login) return;
    login->detachCallbacks();
    login->terminateThenKill(std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace));
}

}  // namespace

VelmoraClaudeOnboarding::VelmoraClaudeOnboarding(Platform& platform, ExecutableLookup resolveExecutable,
                                                 ManualSignIn manualSignIn)
    : platform_(platform), resolveExecutable_(std::move(resolveExecutable)), manualSignIn_(std::move(manualSignIn)) {
    if (!resolveExecutable_) {
        resolveExecutable_ = [&platform] {
            return claudeExecutableLocation(platform);
        };
    }
}

VelmoraClaudeOnboarding::~VelmoraClaudeOnboarding() { reset(); }

void VelmoraClaudeOnboarding::forget(State& state, std::optional<std::uint64_t> generation) {
    std::shared_ptr<ChildProcess> login;
    std::shared_ptr<WorkItem> expiry;
    {
        std::lock_guard lock(state.mutex);
        if (generation && *generation != state.generation) return;
        login = std::move(state.login);
        state.login.reset();
        state.started.reset();
        expiry = std::move(state.expiry);
        state.expiry.reset();
        ++state.generation;
    }
    if (expiry) expiry->cancel();
    endLogin(login);
}

void VelmoraClaudeOnboarding::reset() { forget(*state_); }

json VelmoraClaudeOnboarding::perform(const std::string& action) {
    if (action != "status" && action != "start" && action != "cancel") throw Error(kDomain, 1, kUnavailable);
    if (action == "cancel") {
        reset();
        return json{{"status", "signed-out"}};
    }
    bool expired = false;
    {
        std::lock_guard lock(state_->mutex);
        expired = state_->started && platform_.clock.monotonicNow() - *state_->started > kLoginLifetime;
    }
    if (expired) reset();

    auto executable = resolveExecutable_();
    if (!executable) return json{{"status", "missing"}};
    if (subscribed(*executable)) {
        reset();
        return json{{"status", "signed-in"}};
    }
    if (loginRunning()) return json{{"status", "pending"}};
    if (action == "status") return json{{"status", "signed-out"}};
    startLogin(*executable);
    return json{{"status", "pending"}};
}

bool VelmoraClaudeOnboarding::subscribed(const std::string& executable) {
    auto client = VelmoraClaudeSubscription::makeClient(platform_, executable);
    // Stopped whatever the outcome; it ends and its folder goes in the background.
    struct Stop {
        SubscriptionClaudeClient& client;
        ~Stop() { client.stop(); }
    } stop{*client};
    if (!client->start()) throw Error(kDomain, 1, kRequestFailed);
    return client->subscription();
}

bool VelmoraClaudeOnboarding::canOpenBrowser(const EnvironmentMap& session) {
    for (const char* name : {"BROWSER", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (auto found = session.find(name); found != session.end() && !found->second.empty()) return true;
    }
    return false;
}

bool VelmoraClaudeOnboarding::submitCode(const std::string& code) {
    std::shared_ptr<ChildProcess> login;
    {
        std::lock_guard lock(state_->mutex);
        login = state_->login;
    }
    // One line: the code may not carry line ends of its own.
    if (!login || !login->isRunning() || code.empty() || code.find_first_of("\r\n") != std::string::npos) return false;
    return login->write(code + "\n", std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

bool VelmoraClaudeOnboarding::loginRunning() {
    std::lock_guard lock(state_->mutex);
    return state_->login && state_->login->isRunning();
}

void VelmoraClaudeOnboarding::startLogin(const std::string& executable) {
    std::string home = platform_.environment.homeDirectory();
    EnvironmentMap session = platform_.environment.all();
    EnvironmentMap full = velmoraCommandEnvironment(session, home);
    full["HOME"] = home;
    addToolFolder(full, executable);

    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = {"--setting-sources", "", "auth", "login", "--claudeai"};
    spec.environment = claudeChatEnvironment(full);
    // Claude Code opens the browser itself: it needs the desktop session for that.
    addDesktopSession(*spec.environment, session);
    spec.workingDirectory = temporaryFolder(platform_.environment);
    spec.pipeStandardInput = true;
    // The browser and helpers it starts end with it.
    spec.newProcessGroup = true;
    // The printed address is a manual-code page, never opened: only shown,
    // for the member to paste the code, where Claude Code cannot open its own
    // page. Other output is thrown away.
    struct Printed {
        PrintedSignInURL output{claudeSignInHosts()};
        PrintedSignInURL error{claudeSignInHosts()};
    };
    auto printed = std::make_shared<Printed>();
    ManualSignIn manual = canOpenBrowser(session) ? ManualSignIn() : manualSignIn_;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [printed, manual](const std::string& chunk, OutputStream stream) {
        if (!manual) return;
        auto& watcher = stream == OutputStream::standardOutput ? printed->output : printed->error;
        if (auto url = watcher.feed(chunk)) manual(*url);
    };
    auto login = platform_.processes.launch(spec, std::move(callbacks));

    std::shared_ptr<ChildProcess> replaced;
    std::shared_ptr<WorkItem> previous;
    {
        std::lock_guard lock(state_->mutex);
        replaced = std::exchange(state_->login, login);
        state_->started = platform_.clock.monotonicNow();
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
    endLogin(replaced);
}

}  // namespace velmora
