#include "handoff/VelmoraCodexTaskBridge.hpp"

#include <filesystem>
#include <future>

#include "handoff/CodexAppServerClient.hpp"
#include "handoff/CodexZovovudTurnStarter.hpp"
#include "handoff/TaskStop.hpp"
#include "platform/Error.hpp"
#include "platform/ToolSearch.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Text.hpp"
#include "platform/Version.hpp"

namespace velmora {

using nlohmann::json;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr const char* kDomain = "VelmoraCodexTaskBridge";
constexpr const char* kVelmoraModel = "velmora-auto";
constexpr const char* kServiceName = "velmora_work_alexa";
constexpr const char* kAccessibilityNeeded =
    "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again.";
// The record's "statusText" when our own app-server keeps the turn although
// the desktop app was wanted.
constexpr const char* kRunsWithoutApp = "This task runs on this computer without the Codex app.";
constexpr const char* kAppCouldNotShow = "This task runs on this computer: the Codex app could not show it. ";
// How long a hop to the main thread to open Codex may take before the caller goes on.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

Error bridgeError(const std::string& text) { return Error(kDomain, 1, text); }

bool environmentFlag(const Platform& platform, const char* name) {
    auto value = platform.environment.get(name);
    return value && *value == "1";
}


}  // namespace

struct VelmoraCodexTaskBridge::Completion {
    Platform& platform;
    TaskRecordStore store;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<CodexAppServerClient> client;
    std::string threadID;
    std::string turnID;
    std::string deepLink;
    std::string persona;
    json record;
    // Kept until the wait for the turn has ended.
    std::shared_ptr<void> hold;
    // Set by the bridge's stop or by the person at the computer; ends the clients.
    std::shared_ptr<TaskStop> stop;
    std::vector<StopSignal::Registration> clientStops;
    // The task as the running tasks know it, until it ends.
    std::shared_ptr<RunningTasks::Task> presence;
    std::shared_ptr<RunningTask> running;
};

void openCodexThread(Platform& platform, const std::string& deepLink, const StopSignal* stop) {
    if (environmentFlag(platform, "VELMORA_CODEX_NO_OPEN") || !isURL(deepLink)) return;
    auto location = platform.applications.applicationLocation(VelmoraCodexTaskBridge::kCodexBundleIdentifier);
    if (!location) return;
    Queue& main = platform.dispatch.main();
    Applications& applications = platform.applications;
    if (main.isCurrent()) {
        applications.openURLWithApplication(deepLink, *location);
        return;
    }
    auto opened = std::make_shared<std::promise<void>>();
    auto done = opened->get_future();
    main.async([&applications, deepLink, location = *location, opened] {
        applications.openURLWithApplication(deepLink, location);
        opened->set_value();
    });
    // A main loop that has stopped turning must not hold a task queue for ever.
    if (stop) {
        stop->waitFor(done, kMainThreadWait);
    } else {
        done.wait_for(kMainThreadWait);
    }
}

VelmoraCodexTaskBridge::VelmoraCodexTaskBridge(Platform& platform, std::string stateFile,
                                               VisibleTurnStarter startVisibleTurn)
    : platform_(platform),
      store_(platform.files, std::move(stateFile), "codex-tasks"),
      startVisibleTurn_(std::move(startVisibleTurn)),
      completionQueue_(platform.dispatch.makeSerialQueue("app.velmora.bar.codex-task-completion")) {}

VelmoraCodexTaskBridge::~VelmoraCodexTaskBridge() { stop(); }

void VelmoraCodexTaskBridge::stop() {
    shared_->signal.stop();
    std::vector<std::shared_ptr<CodexAppServerClient>> running;
    {
        std::lock_guard guard(shared_->mutex);
        for (auto& weak : shared_->clients) {
            if (auto client = weak.lock()) running.push_back(std::move(client));
        }
        shared_->clients.clear();
    }
    for (auto& client : running) client->stop();
}

std::shared_ptr<CodexAppServerClient> VelmoraCodexTaskBridge::startClient(const std::string& executable) {
    auto client = std::make_shared<CodexAppServerClient>(platform_, executable);
    std::lock_guard guard(shared_->mutex);
    // Checked under the lock that stop takes after setting the signal: a
    // client made meanwhile is either listed for stop or stopped here.
    if (shared_->signal.isStopped()) {
        client->stop();
        throw bridgeError(StopSignal::kStoppedText);
    }
    std::erase_if(shared_->clients, [](const auto& weak) { return weak.expired(); });
    shared_->clients.push_back(client);
    return client;
}

std::string VelmoraCodexTaskBridge::appVersion() {
    std::string version = kApplicationVersion;
    return version.empty() ? "development" : version;
}

namespace {

// The handshake: "initialize", then the "initialized" notification.
void initialize(CodexAppServerClient& client) {
    client.request("initialize",
                   json{{"clientInfo",
                         {{"name", "velmora_work"},
                          {"title", "Velmora Zovovud"},
                          {"version", VelmoraCodexTaskBridge::appVersion()}}}},
                   std::chrono::seconds(20));
    client.send(json{{"method", "initialized"}, {"params", json::object()}});
}

}  // namespace

std::string VelmoraCodexTaskBridge::codexExecutableURL() const {
    std::vector<std::string> candidates;
    if (auto configured = platform_.environment.get("VELMORA_CODEX_BIN"); configured && !configured->empty()) {
        candidates.push_back(*configured);
    }
    candidates.push_back(platform_.environment.homeDirectory() + "/.local/bin/codex");
    candidates.insert(candidates.end(), {"/Applications/ChatGPT.app/Contents/Resources/codex",
                                         "/opt/homebrew/bin/codex", "/usr/local/bin/codex"});
    if (auto found = locateTool(platform_, "codex", candidates)) return *found;
    throw bridgeError("Codex is not installed on this computer. Install Codex, then try Alexa again.");
}

std::string VelmoraCodexTaskBridge::voiceWorkspaceURL() const { return voiceWorkspace(platform_, kDomain); }

json VelmoraCodexTaskBridge::startThread(CodexAppServerClient& client, const std::string& workspace,
                                         bool usesVelmora) {
    json params{{"cwd", workspace},
                {"approvalPolicy", "never"},
                {"sandbox", "workspace-write"},
                {"personality", "friendly"},
                {"serviceName", kServiceName}};
    if (usesVelmora) params["model"] = kVelmoraModel;
    return client.request("thread/start", params, std::chrono::seconds(30));
}

namespace {

// The string at object[first][second] when it is a non-empty string.
std::string nestedID(const json& object, const char* first, const char* second) {
    if (!object.is_object()) return {};
    auto outer = object.find(first);
    if (outer == object.end() || !outer->is_object()) return {};
    auto inner = outer->find(second);
    if (inner == outer->end() || !inner->is_string()) return {};
    return inner->get<std::string>();
}

}  // namespace

json VelmoraCodexTaskBridge::complete(Completion& task) {
    json record = completeTurn(task);
    if (task.presence) task.presence->end(taskOutcome(record, *task.stop));
    return record;
}

json VelmoraCodexTaskBridge::completeTurn(Completion& task) {
    auto stopped = [&] { return task.shared->signal.isStopped(); };
    json& record = task.record;
    try {
        if (task.stop->isStopped()) throw bridgeError(StopSignal::kStoppedText);
        CodexTurnCompletion outcome =
            task.client->waitForTurnByPolling(task.threadID, task.turnID, std::chrono::seconds(1800));
        if (outcome.status != "completed") {
            throw bridgeError(outcome.error.empty() ? "Codex ended the build with status " + outcome.status + "."
                                                    : outcome.error);
        }
        std::string result = outcome.finalMessage.empty()
                                 ? task.persona + " finished the task. Check Codex for the full work."
                                 : outcome.finalMessage;
        record["status"] = "completed";
        record["result"] = graphemePrefix(result, 6000);
        record["completedAt"] = taskTimestamp(task.platform.clock);
        if (stopped()) return record;
        task.store.write(record, *task.running);
        openCodexThread(task.platform, task.deepLink, &task.stop->signal());
        task.client->stop();
        return record;
    } catch (const Error& error) {
        task.client->stop();
        // A stopped bridge leaves the record as it was last written.
        if (stopped()) return record;
        record["status"] = "failed";
        record["error"] = task.stop->stoppedHere() ? std::string(TaskStop::kStoppedHereText) : userFacingFailure(error.message);
        record["failedAt"] = taskTimestamp(task.platform.clock);
        try {
            task.store.write(record, *task.running);
        } catch (const Error&) {
        }
        return record;
    }
}

// The request parameters, read once.
struct VelmoraCodexTaskBridge::Request : TaskRequest {
    std::string threadId;
    bool usesVelmora = false;

    static Request read(const json& params) {
        Request r{TaskRequest::read(params)};
        r.threadId = cleanEither(params, "threadId", "thread_id", 120);
        r.usesVelmora = lowercased(clean(params, "intelligenceSource", 40)) == "velmora";
        return r;
    }
};

std::string VelmoraCodexTaskBridge::openThread(CodexAppServerClient& client, const Request& request,
                                               const std::string& workspace) {
    json thread;
    bool resumed = false;
    if (!request.threadId.empty()) {
        json resume{{"threadId", request.threadId},
                    {"cwd", workspace},
                    {"approvalPolicy", "never"},
                    {"sandbox", "workspace-write"},
                    {"serviceName", kServiceName}};
        if (request.usesVelmora) resume["model"] = kVelmoraModel;
        try {
            thread = client.request("thread/resume", resume, std::chrono::seconds(30));
            resumed = true;
        } catch (const Error&) {
            // A thread Codex no longer knows: the task starts a new one.
        }
    }
    if (!resumed) thread = startThread(client, workspace, request.usesVelmora);
    const std::string threadID = nestedID(thread, "thread", "id");
    if (threadID.empty()) throw bridgeError("Codex did not return a task ID.");
    try {
        client.request("thread/name/set", json{{"threadId", threadID}, {"name", taskTitle(request.persona, request.command)}},
                       std::chrono::seconds(15));
    } catch (const Error&) {
        // The thread keeps Codex's own name.
    }
    return threadID;
}

json VelmoraCodexTaskBridge::newRecord(const Request& request, const std::string& threadID) const {
    json record{{"status", "connecting"},
                {"ownerInstanceId", taskProcessInstanceID()},
                {"threadId", threadID},
                {"deepLink", "codex://threads/" + threadID},
                {"persona", request.persona},
                {"command", graphemePrefix(request.command, 1000)},
                {"intensity", request.intensity},
                {"intelligenceSource", request.usesVelmora ? "velmora" : "native"},
                {"intelligenceLabel", request.usesVelmora ? "Velmora intelligence" : "Your OpenAI subscription"},
                {"startedAt", taskTimestamp(platform_.clock)}};
    if (request.usesVelmora) record["effort"] = codexEffort(request.intensity);
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"requestId", &request.requestId},
                                     {"agentId", &request.agentId},
                                     {"workflowId", &request.workflowId},
                                     {"workflowStage", &request.workflowStage}}) {
        if (!value->empty()) record[key] = *value;
    }
    return record;
}

std::string VelmoraCodexTaskBridge::startTurn(CodexAppServerClient& client, const Request& request,
                                              const std::string& threadID, const std::string& workspace,
                                              const std::string& receipt) {
    const std::string prompt = handoffPrompt(request, receipt, request.usesVelmora);
    json params{{"threadId", threadID},
                {"input", json::array({{{"type", "text"}, {"text", prompt}}})},
                {"cwd", workspace},
                {"approvalPolicy", "never"},
                {"sandboxPolicy",
                 {{"type", "workspaceWrite"}, {"writableRoots", json::array({workspace})}, {"networkAccess", true}}},
                {"personality", "friendly"}};
    if (request.usesVelmora) {
        params["model"] = kVelmoraModel;
        params["effort"] = codexEffort(request.intensity);
    }
    std::string turnID = nestedID(client.request("turn/start", params, std::chrono::seconds(30)), "turn", "id");
    if (turnID.empty()) throw bridgeError("Codex did not create the voice handoff turn.");
    return turnID;
}

bool VelmoraCodexTaskBridge::isStopped() const { return shared_->signal.isStopped(); }

json VelmoraCodexTaskBridge::run(const json& params, std::shared_ptr<void> hold) {
    const Request request = Request::read(params);
    if (request.command.empty()) throw bridgeError("Tell Velmora what Codex should build.");
    if (!request.requestId.empty()) {
        if (auto existing = existingTask(request.requestId)) return *existing;
    }
    const std::string executable = codexExecutableURL();
    // Checked before Codex starts: a workspace that is the whole computer is refused without a process.
    const std::string workspace = voiceWorkspaceURL();
    auto taskStop = TaskStop::linkedTo(shared_, shared_->signal);
    std::vector<StopSignal::Registration> clientStops;
    // Each client of the task ends with it, whoever stops it.
    auto startTaskClient = [&] {
        std::shared_ptr<CodexAppServerClient> started = startClient(executable);
        clientStops.push_back(taskStop->signal().registerStopper(
            [weak = std::weak_ptr<CodexAppServerClient>(started)] {
                if (auto running = weak.lock()) running->stop();
            }));
        return started;
    };
    auto presence = taskStop->announce(platform_, {"Codex", request.persona, request.command});
    std::shared_ptr<CodexAppServerClient> client;
    std::string threadID;
    try {
        client = startTaskClient();
        initialize(*client);
        threadID = openThread(*client, request, workspace);
    } catch (const Error& error) {
        if (client) client->stop();
        if (presence) presence->end(isStopped() ? RunningTasks::Outcome::ended
                                    : taskStop->stoppedHere() ? RunningTasks::Outcome::stoppedHere
                                                              : RunningTasks::Outcome::failed);
        if (taskStop->stoppedHere() && !isStopped()) throw bridgeError(TaskStop::kStoppedHereText);
        throw;
    }
    json record = newRecord(request, threadID);
    const std::string deepLink = record["deepLink"];
    auto running = std::make_shared<RunningTask>();
    auto write = [&] {
        if (!isStopped()) store_.write(record, *running);
    };
    try {
        write();
        std::set<std::string> previousTurns;
        try {
            previousTurns = client->turnIDs(threadID);
        } catch (const Error&) {
        }
        const std::string receipt =
            !request.requestId.empty() ? request.requestId : "velmora-handoff-" + uuidString();
        std::string turnID = startTurn(*client, request, threadID, workspace, receipt);
        record["turnId"] = turnID;
        write();
        if (!client->waitForReadableTurn(threadID, turnID, std::chrono::seconds(10))) {
            throw bridgeError("Codex created the task but did not persist the voice prompt.");
        }

        const bool noOpen = environmentFlag(platform_, "VELMORA_CODEX_NO_OPEN");
        const bool appInstalled =
            !noOpen && platform_.applications.applicationLocation(kCodexBundleIdentifier).has_value();
        // Without the desktop app our app-server holds the turn to its end.
        // With it, our app-server lets go of the turn before the app is asked,
        // so that the Stop control the starter looks for is the app's and no
        // two agents work the thread; a second app-server then watches.
        std::string keptBecause;
        if (!noOpen && !appInstalled) {
            keptBecause = kRunsWithoutApp;
        } else if (appInstalled) {
            client->stop();
            openCodexThread(platform_, deepLink, &taskStop->signal());
            try {
                if (!startVisibleTurn_) throw Error("VelmoraCodexZovovudStarter", 1, kAccessibilityNeeded);
                startVisibleTurn_(receipt, kCodexBundleIdentifier, std::chrono::seconds(25), taskStop->signal());
            } catch (const Error& error) {
                // After a press or a click the app may be running the turn:
                // nothing of ours may run it too.
                if (taskStop->isStopped() || !CodexZovovudTurnStarter::failedBeforeAnyPress(error)) throw;
                keptBecause = std::string(kAppCouldNotShow) + userFacingFailure(error.message);
            }
            client = startTaskClient();
            initialize(*client);
        }
        if (noOpen || !keptBecause.empty()) {
            record["executionOwner"] = "codex-app-server";
            if (!keptBecause.empty()) record["statusText"] = keptBecause;
        } else {
            std::set<std::string> excluding = previousTurns;
            excluding.insert(turnID);
            std::string running = client->waitForRunningTurn(threadID, excluding, turnID, std::chrono::seconds(10));
            record["executionOwner"] = "codex-desktop-visible";
            if (running != turnID) record["appServerTurnId"] = turnID;
            turnID = running;
        }
        record["status"] = "working";
        record["turnId"] = turnID;
        write();

        if (taskStop->isStopped()) throw bridgeError(StopSignal::kStoppedText);
        Completion completion{platform_,       store_, shared_,         client,
                              threadID,        turnID, deepLink,        request.persona,
                              record,          std::move(hold), taskStop, std::move(clientStops),
                              std::move(presence), running};
        if (environmentFlag(platform_, "VELMORA_CODEX_WAIT_FOR_COMPLETION")) {
            json finished = complete(completion);
            client->stop();
            return finished;
        }
        completionQueue_->async([completion = std::make_shared<Completion>(std::move(completion))] {
            complete(*completion);
            completion->clientStops.clear();
            completion->client.reset();
            completion->presence.reset();
            completion->hold.reset();
            completion->running.reset();
        });
        return record;
    } catch (const Error& error) {
        client->stop();
        std::string text = taskStop->stoppedHere() ? std::string(TaskStop::kStoppedHereText) : userFacingFailure(error.message);
        if (presence) presence->end(isStopped() ? RunningTasks::Outcome::ended
                                    : taskStop->stoppedHere() ? RunningTasks::Outcome::stoppedHere
                                                              : RunningTasks::Outcome::failed);
        if (!isStopped()) {
            record["status"] = "failed";
            record["error"] = text;
            record["failedAt"] = taskTimestamp(platform_.clock);
            try {
                store_.write(record, *running);
            } catch (const Error&) {
            }
        }
        throw bridgeError(text);
    }
}

}  // namespace velmora
