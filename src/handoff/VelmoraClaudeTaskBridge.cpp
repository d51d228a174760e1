#include "handoff/VelmoraClaudeTaskBridge.hpp"

#include <filesystem>
#include <mutex>

#include "handoff/ClaudeTaskProcess.hpp"
#include "handoff/TaskStop.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Error.hpp"
#include "platform/ToolSearch.hpp"
#include "platform/RegularExpression.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraClaudeTaskBridge";
constexpr const char* kResumeLink = "claude://resume?session=";
constexpr const char* kCouldNotComplete = "Claude Code could not complete the task.";

Error bridgeError(const std::string& text) { return Error(kDomain, 1, text); }

bool environmentFlag(const Platform& platform, const char* name) {
    auto value = platform.environment.get(name);
    return value && *value == "1";
}

std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string asciiUppercased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}


// The request parameters, read once.
struct Request {
    ClaudeTaskRequest task;
    std::string source;

    static Request read(const json& params) {
        Request r;
        static_cast<TaskRequest&>(r.task) = TaskRequest::read(params);
        r.task.sessionId = cleanEither(params, "sessionId", "session_id", 180);
        r.source = VelmoraClaudeTaskBridge::normaliseSource(clean(params, "intelligenceSource", 40));
        r.task.desktop = r.source == "claude-desktop";
        r.task.usesVelmora = r.source == "velmora";
        return r;
    }

    std::string model() const {
        if (task.desktop) return "claude-desktop";
        return task.usesVelmora ? "claude-velmora-" + task.intensity : "native";
    }
};

}  // namespace

struct VelmoraClaudeTaskBridge::Shared {
    StopSignal signal;

    bool isStopped() const { return signal.isStopped(); }
};

// One task's step, run on the completion queue or inside `run`.
struct VelmoraClaudeTaskBridge::Task {
    Platform& platform;
    TaskRecordStore store;
    std::shared_ptr<Shared> shared;
    Hooks hooks;
    // Kept until the task's work has ended.
    std::shared_ptr<void> hold;
    // Set by the bridge's stop or by the person at the computer.
    std::shared_ptr<TaskStop> stop;
    // The task as the running tasks know it, until it ends.
    std::shared_ptr<RunningTasks::Task> presence;
    ClaudeTaskRequest request;
    std::string executable;
    std::string workspace;
    std::string accessPass;
    std::string model;
    std::string gatewayBaseURL;
    std::string prompt;
    json record;
    // Until the task's work has ended.
    std::shared_ptr<RunningTask> running;

    void write() {
        // A stopped bridge leaves the record as it was last written.
        if (shared->isStopped()) return;
        try {
            store.write(record, *running);
        } catch (const Error&) {
        }
    }
};

std::string normaliseZovovudVerificationResult(const std::string& text, const std::string& workflowStage) {
    if (asciiLowercased(workflowStage) != "verify") return text;
    auto marker = asciiLowercased(text).rfind("verification:");
    if (marker == std::string::npos) return text;
    static const RegularExpression emphasis("[*_~`]+");
    static const RegularExpression trailingEmphasis("[*_~`]+$");
    static const RegularExpression whitespace(R"(\s+)");
    static const RegularExpression block(
        R"(^VERIFICATION:\s*PASSED\b\s+VERDICT:\s*(ADOPT|PILOT ONLY|REJECT)\s+PHONE BRIEFING:\s*(.+)$)",
        RegularExpression::Options::caseInsensitive);
    static const RegularExpression trailer(R"(\s+(?:-{3,}\s+)?(?:SUMMARY FOR CLAUDE ZOVOVUD CHAT|SUMMARY|NOTES?):)",
                                           RegularExpression::Options::caseInsensitive);
    // The emphasis that opens a bold marker belongs to the marker, not to what came before it.
    std::string preamble = trimmed(trailingEmphasis.replacingMatches(trimmed(text.substr(0, marker)), ""));
    std::string tail = trimmed(whitespace.replacingMatches(emphasis.replacingMatches(text.substr(marker), " "), " "));
    auto found = block.firstMatch(tail);
    if (!found) return text;
    std::string verdict = asciiUppercased(found->groups[0]);
    std::string briefing = found->groups[1];
    if (auto cut = trailer.firstMatch(briefing)) briefing.resize(cut->start);
    briefing = trimmed(briefing);
    if (briefing.empty()) return text;
    std::string result;
    for (const std::string& line :
         {preamble, std::string("VERIFICATION: PASSED"), "VERDICT: " + verdict, "PHONE BRIEFING: " + briefing}) {
        if (line.empty()) continue;
        if (!result.empty()) result += '\n';
        result += line;
    }
    return result;
}

void openClaudeSession(Platform& platform, const std::string& url) {
    if (!isURL(url)) return;
    Applications& applications = platform.applications;
    platform.dispatch.main().async([&applications, url] { applications.openURL(url); });
}

VelmoraClaudeTaskBridge::VelmoraClaudeTaskBridge(Platform& platform, std::string stateFile,
                                                 std::string gatewayBaseURL, Hooks hooks)
    : platform_(platform),
      store_(platform.files, std::move(stateFile), "claude-tasks",
             {"connecting", "working", "approval_required", "clarification_required", "completed"},
             kClaudeAllowanceUsed),
      gatewayBaseURL_(std::move(gatewayBaseURL)),
      hooks_(std::move(hooks)),
      shared_(std::make_shared<Shared>()),
      completionQueue_(platform.dispatch.makeSerialQueue("app.velmora.bar.claude-task-completion")) {}

VelmoraClaudeTaskBridge::~VelmoraClaudeTaskBridge() { stop(); }

void VelmoraClaudeTaskBridge::stop() { shared_->signal.stop(); }

std::string VelmoraClaudeTaskBridge::normaliseSource(const std::string& source) {
    std::string value = lowercased(source);
    if (value == "claude-desktop" || value == "zovovud") return "claude-desktop";
    return value == "velmora" ? "velmora" : "native";
}

std::string VelmoraClaudeTaskBridge::claudeExecutableURL() const {
    std::vector<std::string> candidates;
    if (auto configured = platform_.environment.get("VELMORA_CLAUDE_BIN"); configured && !configured->empty()) {
        candidates.push_back(*configured);
    }
    candidates.push_back(platform_.environment.homeDirectory() + "/.local/bin/claude");
    candidates.insert(candidates.end(), {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"});
    if (auto found = locateTool(platform_, "claude", candidates)) return *found;
    throw bridgeError("Claude Code is not installed on this computer. Install Claude Code, then try Alexa again.");
}

std::string VelmoraClaudeTaskBridge::voiceWorkspaceURL() const { return voiceWorkspace(platform_, kDomain); }

namespace {

// What the phone reads of a failed task: stopped at the computer, whatever
// the tool made of being ended, or the tool's own failure.
std::string failureText(const TaskStop& stop, const Error& error) {
    if (stop.stoppedHere()) return TaskStop::kStoppedHereText;
    return userFacingFailure(error.message, kClaudeAllowanceUsed);
}

}  // namespace

json VelmoraClaudeTaskBridge::finishZovovudTask(Task& task) {
    json& record = task.record;
    try {
        if (!task.hooks.zovovudTaskRunner) throw bridgeError("Claude Zovovud is not installed on this computer.");
        ClaudeZovovudTaskResult result = task.hooks.zovovudTaskRunner(task.prompt, task.stop->signal());
        std::string text = normaliseZovovudVerificationResult(clean(json(result.result), 6000), task.request.workflowStage);
        if (text.empty()) throw bridgeError("Claude Zovovud returned an empty task result.");
        if (!result.sessionID.empty()) record["sessionId"] = result.sessionID;
        if (!result.deepLink.empty()) record["deepLink"] = result.deepLink;
        record["status"] = "completed";
        record["result"] = text;
        record["completedAt"] = taskTimestamp(task.platform.clock);
    } catch (const Error& error) {
        record["status"] = "failed";
        record["error"] = failureText(*task.stop, error);
        if (error.retryAt && !error.retryAt->empty()) record["retryAt"] = *error.retryAt;
        record["failedAt"] = taskTimestamp(task.platform.clock);
    }
    task.write();
    return record;
}

json VelmoraClaudeTaskBridge::finishClaudeCodeTask(Task& task) {
    json& record = task.record;
    try {
        EnvironmentMap environment = claudeTaskEnvironment(
            velmoraCommandEnvironment(task.platform.environment.all(), task.platform.environment.homeDirectory()),
            task.request, task.gatewayBaseURL, task.accessPass, task.model);
        addToolFolder(environment, task.executable);
        ClaudeTaskProcessResult run =
            runClaudeTaskProcess(task.platform, task.executable, task.workspace,
                                 claudeTaskArguments(task.request, task.model, task.prompt), std::move(environment),
                                 std::chrono::seconds(1800), &task.stop->signal());
        std::optional<json> payload = parseClaudePayload(run.output);
        if (run.exitCode != 0) {
            std::string text = payload ? clean(*payload, "result", 500) : std::string();
            if (text.empty()) text = run.error;
            throw bridgeError(text.empty() ? kCouldNotComplete : text);
        }
        if (!payload) throw bridgeError("Claude Code returned an unreadable task result.");
        std::string sessionID = clean(*payload, "session_id", 180);
        if (sessionID.empty()) sessionID = clean(*payload, "sessionId", 180);
        if (!sessionID.empty()) {
            record["sessionId"] = sessionID;
            record["deepLink"] = kResumeLink + sessionID;
        }
        std::string result = clean(*payload, "result", 6000);
        auto isError = payload->find("is_error");
        if (isError != payload->end() && *isError == true) {
            throw bridgeError(result.empty() ? kCouldNotComplete : result);
        }
        auto denials = payload->find("permission_denials");
        if (denials != payload->end() && denials->is_array() && !denials->empty() && result.empty()) {
            record["status"] = "approval_required";
            record["result"] = "Claude Code needs your approval before it can continue.";
            record["updatedAt"] = taskTimestamp(task.platform.clock);
        } else {
            record["status"] = "completed";
            record["result"] =
                result.empty() ? task.request.persona + " finished the task. Check Claude Code for the full work." : result;
            record["completedAt"] = taskTimestamp(task.platform.clock);
        }
        task.write();
        // The finished session is opened for the member.
        std::string deepLink = record.value("deepLink", "");
        if (!environmentFlag(task.platform, "VELMORA_CLAUDE_NO_OPEN") && !deepLink.empty() &&
            task.hooks.sessionStarted && !task.stop->isStopped()) {
            task.hooks.sessionStarted(deepLink);
        }
        return record;
    } catch (const Error& error) {
        record["status"] = "failed";
        record["error"] = failureText(*task.stop, error);
        record["failedAt"] = taskTimestamp(task.platform.clock);
        task.write();
        return record;
    }
}

json VelmoraClaudeTaskBridge::finish(Task& task) {
    json record = task.record;
    if (!task.stop->isStopped()) {
        record = task.request.desktop ? finishZovovudTask(task) : finishClaudeCodeTask(task);
    } else if (task.stop->stoppedHere() && !task.shared->isStopped()) {
        // Stopped at the computer before it began.
        record["status"] = "failed";
        record["error"] = TaskStop::kStoppedHereText;
        record["failedAt"] = taskTimestamp(task.platform.clock);
        task.record = record;
        task.write();
    }
    if (task.presence) task.presence->end(taskOutcome(record, *task.stop));
    return record;
}

json VelmoraClaudeTaskBridge::run(const json& params, std::shared_ptr<void> hold) {
    const Request request = Request::read(params);
    const ClaudeTaskRequest& task = request.task;
    if (task.command.empty()) throw bridgeError("Tell Velmora what Claude Code should build.");
    // The id follows "--resume": one that reads as an option would change what Claude Code may do.
    if (!task.sessionId.empty() && !isResumableClaudeSessionId(task.sessionId)) {
        throw bridgeError("This Claude Code session can't be resumed. Start a new task.");
    }
    if (!task.requestId.empty()) {
        if (auto existing = existingTask(task.requestId)) return *existing;
    }
    std::string accessPass;
    if (task.usesVelmora) {
        std::optional<std::string> token = hooks_.accessToken ? hooks_.accessToken() : std::nullopt;
        if (!token || token->rfind("vlm_guest_", 0) != 0) {
            throw bridgeError("Reconnect your Velmora account in Velmora Zovovud, then try Alexa again.");
        }
        accessPass = *token;
    }
    std::string executable;
    if (!task.desktop) executable = claudeExecutableURL();
    const std::string workspace = voiceWorkspaceURL();

    json record{{"status", "working"},
                {"ownerInstanceId", taskProcessInstanceID()},
                {"persona", task.persona},
                {"command", graphemePrefix(task.command, 1000)},
                {"intensity", task.intensity},
                {"intelligenceSource", request.source},
                {"intelligenceLabel", task.desktop       ? "Claude Zovovud"
                                      : task.usesVelmora ? "Velmora intelligence"
                                                         : "Your Claude subscription"},
                {"model", request.model()},
                {"workspace", workspace},
                {"startedAt", taskTimestamp(platform_.clock)}};
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"requestId", &task.requestId},
                                     {"sessionId", &task.sessionId},
                                     {"agentId", &task.agentId},
                                     {"workflowId", &task.workflowId},
                                     {"workflowStage", &task.workflowStage}}) {
        if (!value->empty()) record[key] = *value;
    }
    if (shared_->isStopped()) throw bridgeError(kCouldNotComplete);
    auto running = std::make_shared<RunningTask>();
    store_.write(record, *running);

    auto stop = TaskStop::linkedTo(shared_, shared_->signal);
    auto presence = stop->announce(platform_, {task.desktop ? "Claude Zovovud" : "Claude Code", task.persona, task.command});
    auto step = std::make_shared<Task>(Task{platform_, store_, shared_, hooks_, std::move(hold), stop,
                                            std::move(presence), task, executable, workspace, accessPass,
                                            request.model(), gatewayBaseURL_, claudeTaskPrompt(task), record,
                                            running});
    if (environmentFlag(platform_, "VELMORA_CLAUDE_WAIT_FOR_COMPLETION")) return finish(*step);
    completionQueue_->async([step] {
        finish(*step);
        step->presence.reset();
        step->hold.reset();
        step->running.reset();
    });
    return record;
}

}  // namespace velmora
