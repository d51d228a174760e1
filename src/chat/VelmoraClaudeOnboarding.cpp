#include "chat/VelmoraClaudeOnboarding.hpp"

#include "chat/ClaudeCodeCommandLine.hpp"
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

std::string temporaryFolder(const Environment& environment) {
    std::string folder = environment.get("TMPDIR").value_or("");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "/tmp" : folder;
}

}  // namespace

VelmoraClaudeOnboarding::VelmoraClaudeOnboarding(Platform& platform, ExecutableLookup resolveExecutable)
    : platform_(platform), resolveExecutable_(std::move(resolveExecutable)) {
    if (!resolveExecutable_) {
        resolveExecutable_ = [&platform] {
            return claudeExecutableLocation(platform.files, platform.environment.homeDirectory());
        };
    }
}

VelmoraClaudeOnboarding::~VelmoraClaudeOnboarding() { reset(); }

void VelmoraClaudeOnboarding::reset() {
    std::shared_ptr<ChildProcess> login;
    {
        std::lock_guard lock(mutex_);
        login = std::move(login_);
        started_.reset();
    }
    if (login) {
        login->detachCallbacks();
        login->terminateThenKill(std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace));
    }
}

json VelmoraClaudeOnboarding::perform(const std::string& action) {
    if (action != "status" && action != "start" && action != "cancel") throw Error(kDomain, 1, kUnavailable);
    if (action == "cancel") {
        reset();
        return json{{"status", "signed-out"}};
    }
    bool expired = false;
    {
        std::lock_guard lock(mutex_);
        expired = started_ && platform_.clock.monotonicNow() - *started_ > kLoginLifetime;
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

bool VelmoraClaudeOnboarding::loginRunning() {
    std::lock_guard lock(mutex_);
    return login_ && login_->isRunning();
}

void VelmoraClaudeOnboarding::startLogin(const std::string& executable) {
    std::string home = platform_.environment.homeDirectory();
    EnvironmentMap full = velmoraCommandEnvironment(platform_.environment.all(), home);
    full["HOME"] = home;

    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = {"--setting-sources", "", "auth", "login", "--claudeai"};
    spec.environment = claudeChatEnvironment(full);
    spec.workingDirectory = temporaryFolder(platform_.environment);
    spec.pipeStandardInput = true;
    // Its output and error are read and thrown away.
    auto login = platform_.processes.launch(spec, ProcessCallbacks{[](const std::string&, OutputStream) {}, {}});

    std::shared_ptr<ChildProcess> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(login_, login);
        started_ = platform_.clock.monotonicNow();
    }
    if (replaced) {
        replaced->detachCallbacks();
        replaced->terminateThenKill(std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace));
    }
}

}  // namespace velmora
