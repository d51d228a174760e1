#include "device/DeviceTasks.hpp"

#include <future>

#include "integrations/AccessPass.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraBarCodexControl";
constexpr const char* kBusy = "This computer is busy. Try again in a moment.";

}  // namespace

DeviceTasks::DeviceTasks(Platform& platform, VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn,
                         ClaudeTaskHooks claudeTaskHooks)
    : platform_(platform),
      intelligence_(std::make_shared<CodexIntelligenceControl>(platform)),
      taskBridge_(std::make_shared<VelmoraCodexTaskBridge>(
          platform, platform.environment.homeDirectory() + "/Library/Application Support/Velmora/codex-task.json",
          std::move(startVisibleTurn))),
      claudeRouter_(std::make_shared<ClaudeZovovudRouter>(
          ClaudeZovovudRouterFacilities{accessPassFacilities(platform), platform.applications, platform.clock})),
      claudeTaskHooks_(std::move(claudeTaskHooks)),
      taskQueue_(platform.dispatch.makeSerialQueue("app.velmora.bar.codex-task")),
      claudeTaskQueue_(platform.dispatch.makeSerialQueue("app.velmora.bar.claude-task")) {}

DeviceTasks::~DeviceTasks() {
    stop();
    // The task queue finishes (its task ends quickly once the bridge stopped)
    // before the bridge goes.
    taskQueue_.reset();
    claudeTaskQueue_.reset();
}

std::shared_ptr<VelmoraClaudeTaskBridge> DeviceTasks::claudeTaskBridge() {
    std::lock_guard guard(claudeBridgeMutex_);
    if (claudeTaskBridge_) return claudeTaskBridge_;
    VelmoraClaudeTaskBridge::Hooks hooks{claudeTaskHooks_.accessToken, claudeTaskHooks_.sessionStarted,
                                         claudeTaskHooks_.zovovudTaskRunner};
    Platform& platform = platform_;
    if (!hooks.accessToken) {
        hooks.accessToken = [&platform] { return resolveOrIssueSharedVelmoraAccessToken(accessPassFacilities(platform)); };
    }
    if (!hooks.sessionStarted) {
        hooks.sessionStarted = [&platform](const std::string& url) { openClaudeSession(platform, url); };
    }
    claudeTaskBridge_ = std::make_shared<VelmoraClaudeTaskBridge>(
        platform_, platform_.environment.homeDirectory() + "/Library/Application Support/Velmora/claude-task.json",
        platform_.config.cliGatewayBaseURL, std::move(hooks));
    if (counts_->stopped) claudeTaskBridge_->stop();
    return claudeTaskBridge_;
}

void DeviceTasks::restartClaudeZovovud() {
    Queue& main = platform_.dispatch.main();
    auto finished = std::make_shared<std::promise<void>>();
    auto outcome = finished->get_future();
    main.async([router = claudeRouter_, &main, finished] {
        router->restart(main, true, false, [router, finished] { finished->set_value(); });
    });
    // The quit takes at most 12 s of main-loop time; a main loop that never
    // gets to it must not hold the task queue for ever.
    stopSignal_.waitFor(outcome, std::chrono::seconds(60));
}

json DeviceTasks::runClaudeTask(json params, std::shared_ptr<void> hold) {
    auto fail = [](const std::string& message) -> Error { return Error(kDomain, 1, graphemePrefix(message, 300)); };
    if (!params.is_object()) params = json::object();
    const json* sourceValue = params.contains("intelligenceSource") ? &params["intelligenceSource"] : nullptr;
    std::string source = CodexIntelligenceControl::normaliseIntelligenceSource(sourceValue);
    bool wantsVelmora = source == "velmora";
    std::string intensity = "high";
    if (params.contains("intensity")) {
        try {
            intensity = CodexIntelligenceControl::normaliseIntensity(&params["intensity"]);
        } catch (const Error& error) {
            throw fail(error.message);
        }
    } else {
        try {
            json current = intelligence_->status();
            if (current.value("enabled", false) == true && current.contains("intensity") &&
                current["intensity"].is_string()) {
                intensity = current["intensity"].get<std::string>();
            }
        } catch (const Error&) {
        }
    }
    using Kind = ClaudeZovovudState::Kind;
    ClaudeZovovudState state = claudeRouter_->state();
    switch (state.kind) {
        case Kind::working:
        case Kind::checking:
            throw fail("Claude Zovovud is still preparing. Try again in a moment.");
        case Kind::error:
            throw fail(state.text);
        case Kind::notInstalled:
            // Nothing to switch: only a task for Claude Zovovud itself needs it.
            if (source == "claude-desktop") throw fail("Claude Zovovud is not installed on this computer.");
            break;
        case Kind::managed:
            if (wantsVelmora) {
                throw fail("Claude Zovovud is managed by your organisation, so Velmora cannot switch its intelligence "
                           "provider.");
            }
            break;
        case Kind::on:
        case Kind::off:
            if (wantsVelmora != (state.kind == Kind::on)) {
                try {
                    if (wantsVelmora) {
                        claudeRouter_->turnOn();
                    } else {
                        claudeRouter_->turnOff();
                    }
                } catch (const Error& error) {
                    throw fail(error.message);
                }
                restartClaudeZovovud();
            }
            break;
    }
    params["intensity"] = intensity;
    params["intelligenceSource"] = source;
    return claudeTaskBridge()->run(params, std::move(hold));
}

json DeviceTasks::runTask(json params, std::shared_ptr<void> hold) {
    auto fail = [](const std::string& message) -> Error { return Error(kDomain, 1, graphemePrefix(message, 300)); };
    if (!params.is_object()) params = json::object();
    if (!intelligence_->wrapperInstalled()) throw fail("Install Velmora Zovovud on this computer first.");
    const json* sourceValue = params.contains("intelligenceSource") ? &params["intelligenceSource"] : nullptr;
    std::string source = CodexIntelligenceControl::normaliseIntelligenceSource(sourceValue);
    bool wantsVelmora = source == "velmora";
    json current;
    std::string intensity;
    try {
        current = intelligence_->status();
        bool enabled = current.value("enabled", false) == true;
        if (params.contains("intensity")) {
            intensity = CodexIntelligenceControl::normaliseIntensity(&params["intensity"]);
        } else if (enabled && current.contains("intensity") && current["intensity"].is_string()) {
            intensity = current["intensity"].get<std::string>();
        } else {
            intensity = "high";
        }
        if (wantsVelmora) {
            if (enabled && current["intensity"] == intensity) {
                intelligence_->restartCodexIfRunning();
            } else {
                intelligence_->switchIntelligence(json{{"enabled", true}, {"intensity", intensity}});
            }
        } else if (enabled) {
            intelligence_->switchIntelligence(json{{"enabled", false}, {"intensity", intensity}});
        }
    } catch (const Error& error) {
        throw fail(error.message);
    }
    params["intensity"] = intensity;
    params["intelligenceSource"] = source;
    return taskBridge_->run(params, std::move(hold));
}

namespace {

// One task counted against its kind's limit, from its arrival until the last
// holder lets go: the queue task that runs it and, once it started, the
// bridge's wait for its end.
class TaskSlot {
public:
    TaskSlot(std::shared_ptr<void> owner, std::atomic<int>& count) : owner_(std::move(owner)), count_(count) {
        ++count_;
    }
    ~TaskSlot() { --count_; }
    TaskSlot(const TaskSlot&) = delete;
    TaskSlot& operator=(const TaskSlot&) = delete;

private:
    std::shared_ptr<void> owner_;  // keeps the counter alive
    std::atomic<int>& count_;
};

}  // namespace

void DeviceTasks::handleTask(const json& params, DeviceCompletion completion, bool claude, Queue& busyQueue) {
    auto load = counts_;
    std::atomic<int>& count = claude ? load->claudeTasks : load->codexTasks;
    if (count >= kMaxQueuedTasks) {
        busyQueue.async([completion = std::move(completion)] { completion(DeviceReply::failure(Error(kDomain, 1, kBusy))); });
        return;
    }
    // Counted here, on the queue of the one relay running.
    auto slot = std::make_shared<TaskSlot>(load, count);
    json arguments = params.is_object() ? params : json::object();
    Queue& queue = claude ? *claudeTaskQueue_ : *taskQueue_;
    queue.async([this, arguments = std::move(arguments), completion = std::move(completion), load, claude,
                 slot = std::move(slot)]() mutable {
        DeviceReply reply;
        try {
            // Queued behind a task at quit: nothing is started any more.
            if (load->stopped) throw Error(kDomain, 1, StopSignal::kStoppedText);
            reply = DeviceReply::success(claude ? runClaudeTask(arguments, slot) : runTask(arguments, slot));
        } catch (const Error& error) {
            reply = DeviceReply::failure(error);
        } catch (const std::exception&) {
            reply = DeviceReply::failure(Error(kDomain, 1, "This request could not be completed."));
        }
        slot.reset();
        completion(std::move(reply));
    });
}

void DeviceTasks::stop() {
    counts_->stopped = true;
    stopSignal_.stop();
    intelligence_->stop();
    taskBridge_->stop();
    std::lock_guard guard(claudeBridgeMutex_);
    if (claudeTaskBridge_) claudeTaskBridge_->stop();
}

}  // namespace velmora
