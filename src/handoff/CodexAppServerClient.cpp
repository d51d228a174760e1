#include "handoff/CodexAppServerClient.hpp"

#include <algorithm>

#include "handoff/StopSignal.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraCodexAppServer";
constexpr std::size_t kMessageLimit = 600;
constexpr std::size_t kStandardErrorLimit = 4000;
// Notified turns kept; a child cannot fill memory with made-up turn ids.
constexpr std::size_t kNotifiedTurnLimit = 1000;
constexpr auto kWriteTime = std::chrono::seconds(10);

using Seconds = CodexAppServerClient::Seconds;

Seconds clamp(Seconds value, Seconds low, Seconds high) { return std::min(std::max(value, low), high); }

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A value's text: a string as it is, anything else as compact JSON.
std::string text(const json& value) {
    return value.is_string() ? value.get<std::string>() : compactJSON(value);
}

std::string lastCharacters(const std::string& value, std::size_t count) {
    std::size_t total = graphemeCount(value);
    if (total <= count) return value;
    return value.substr(graphemePrefix(value, total - count).size());
}

// A turn's start: "startedAt", else "createdAt", else 0.
double turnTime(const json& turn) {
    for (const char* key : {"startedAt", "createdAt"}) {
        const json* value = member(turn, key);
        if (value && value->is_number()) return value->get<double>();
    }
    return 0;
}

bool isRunningStatus(const std::string& status) {
    return status == "inprogress" || status == "running" || status == "working";
}

}  // namespace

CodexAppServerClient::CodexAppServerClient(Platform& platform, const std::string& executable)
    : platform_(platform),
      child_(platform.processes, platform.files,
             JsonRpcChild::Handlers{
                 [this](const std::string& method, const json& params) { onNotification(method, params); },
                 [](const std::string& method, const json&) { return answerServerRequest(method); },
                 {},
                 [this](std::string_view chunk) { onStandardError(chunk); }},
             JsonRpcChild::Options{JsonRpcChild::NonObjectResult::emptyObject, JsonLineProcess::StopEndsWait::yes,
                                  JsonRpcChild::ErrorMember::object}) {
    JsonLineProcess::Options options;
    options.spec.executable = executable;
    options.spec.arguments = {"app-server", "--stdio"};
    options.spec.environment =
        velmoraCommandEnvironment(platform.environment.all(), platform.environment.homeDirectory());
    addToolFolder(*options.spec.environment, executable);
    options.bufferLimit = 0;
    try {
        child_.launch(std::move(options));
    } catch (const Error& error) {
        fail(error.message);
    }
}

CodexAppServerClient::~CodexAppServerClient() { stop(); }

void CodexAppServerClient::fail(const std::string& message) const {
    throw Error(kDomain, 1, graphemePrefix(message, kMessageLimit));
}

json CodexAppServerClient::answerServerRequest(const std::string& method) {
    // "denied" (with its reason) lets the turn go on without the change, as
    // "decline" does for the newer requests.
    if (method == "applyPatchApproval" || method == "execCommandApproval") {
        return json{{"result", {{"decision", {{"denied", {{"rejection", "Not approved by Velmora Zovovud."}}}}}}}};
    }
    if (method == "item/permissions/requestApproval") {
        return json{{"result", {{"permissions", json::object()}, {"scope", "turn"}}}};
    }
    if (method == "mcpServer/elicitation/request") return json{{"result", {{"action", "decline"}}}};
    if (containsCaseInsensitive(method, "approval")) return json{{"result", {{"decision", "decline"}}}};
    if (containsCaseInsensitive(method, "userinput")) return json{{"result", {{"answers", json::object()}}}};
    return json{{"error", {{"code", -32601}, {"message", "Unsupported Velmora Zovovud request"}}}};
}

void CodexAppServerClient::onStandardError(std::string_view chunk) {
    std::string piece(chunk);
    if (piece.empty() || !isValidUTF8(piece)) return;
    stderrText_ += piece;
    // Cheap bound first: no character is longer than 4 bytes per code point
    // times a generous cluster size.
    if (stderrText_.size() > kStandardErrorLimit * 16) stderrText_.erase(0, stderrText_.size() - kStandardErrorLimit * 16);
    if (stderrText_.size() > kStandardErrorLimit) stderrText_ = lastCharacters(stderrText_, kStandardErrorLimit);
}

void CodexAppServerClient::onNotification(const std::string& method, const json& params) {
    if (method == "item/completed") {
        const json* turnID = member(params, "turnId");
        const json* item = member(params, "item");
        if (!turnID || !turnID->is_string() || !item || !item->is_object()) return;
        const json* type = member(*item, "type");
        const json* message = member(*item, "text");
        if (!type || *type != "agentMessage" || !message || !message->is_string()) return;
        std::string trimmedText = trimmed(message->get<std::string>());
        if (trimmedText.empty()) return;
        if (finalMessages_.size() >= kNotifiedTurnLimit && !finalMessages_.count(turnID->get<std::string>())) return;
        finalMessages_[turnID->get<std::string>()] = trimmedText;
    } else if (method == "turn/completed") {
        const json* turn = member(params, "turn");
        const json* turnID = turn ? member(*turn, "id") : nullptr;
        if (!turnID || !turnID->is_string()) return;
        const std::string id = turnID->get<std::string>();
        if (completions_.size() >= kNotifiedTurnLimit && !completions_.count(id)) return;
        const json* status = member(*turn, "status");
        const json* error = member(*turn, "error");
        const json* message = error ? member(*error, "message") : nullptr;
        auto finalMessage = finalMessages_.find(id);
        completions_[id] = CodexTurnCompletion{status && !status->is_null() ? text(*status) : "failed",
                                               finalMessage != finalMessages_.end() ? finalMessage->second : "",
                                               message && !message->is_null() ? text(*message) : ""};
    }
}

std::optional<CodexTurnCompletion> CodexAppServerClient::notifiedCompletion(const std::string& turnID) {
    auto guard = child_.process().lock();
    auto found = completions_.find(turnID);
    if (found == completions_.end()) return std::nullopt;
    return found->second;
}

void CodexAppServerClient::send(const json& message) {
    if (!child_.process().write(message, JsonLineProcess::Clock::now() + kWriteTime)) {
        auto guard = child_.process().lock();
        std::string lastWords = trimmed(stderrText_);
        guard.unlock();
        fail(lastWords.empty() ? "Codex closed unexpectedly." : lastWords);
    }
}

json CodexAppServerClient::request(const std::string& method, const json& params, Seconds timeout) {
    return settle(method, child_.request(method, params, timeout));
}

json CodexAppServerClient::settle(const std::string& method, JsonRpcChild::Outcome outcome) {
    using Kind = JsonRpcChild::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::reply: return std::move(outcome.result);
        case Kind::invalidResult: return json::object();
        case Kind::error: fail(outcome.error.empty() ? "Codex request failed." : outcome.error);
        case Kind::timedOut: fail("Codex did not answer " + method + " in time.");
        case Kind::writeFailed:
        case Kind::stopped:
        case Kind::exited: break;
    }
    auto guard = child_.process().lock();
    std::string lastWords = trimmed(stderrText_);
    guard.unlock();
    fail(lastWords.empty() ? "Codex closed unexpectedly." : lastWords);
}

void CodexAppServerClient::pause(Seconds duration) {
    sleepWhile(platform_.clock, duration, [this] { return isRunning(); });
}

bool CodexAppServerClient::isRunning() {
    auto guard = child_.process().lock();
    return !child_.process().finishedLocked();
}

void CodexAppServerClient::stop() { child_.stop(); }

json CodexAppServerClient::readThread(const std::string& threadID, Seconds timeout) {
    // Reading a thread with all its turns is deprecated for paged threads:
    // their turns come from "thread/turns/list", newest first, items and all.
    // A Codex that refuses it (an older one) is read the old way from then on.
    if (!turnsListRefused_) {
        using Kind = JsonRpcChild::Outcome::Kind;
        auto outcome = child_.request(
            "thread/turns/list",
            json{{"threadId", threadID}, {"itemsView", "full"}, {"sortDirection", "desc"}, {"limit", kListedTurns}},
            timeout);
        if (outcome.kind == Kind::reply) {
            const json* data = member(outcome.result, "data");
            if (data && data->is_array()) {
                json turns = json::array();
                for (auto turn = data->rbegin(); turn != data->rend(); ++turn) turns.push_back(*turn);
                return json{{"thread", {{"id", threadID}, {"turns", std::move(turns)}}}};
            }
        }
        if (outcome.kind != Kind::reply && outcome.kind != Kind::error && outcome.kind != Kind::invalidResult) {
            settle("thread/turns/list", std::move(outcome));
        }
        // A Codex without the method says so once; one that cannot list this
        // thread yet (before its first turn is stored) is asked again next time.
        if (outcome.kind != Kind::error || containsCaseInsensitive(outcome.error, "unknown variant") ||
            containsCaseInsensitive(outcome.error, "method not found") ||
            containsCaseInsensitive(outcome.error, "unknown method")) {
            turnsListRefused_ = true;
        }
    }
    return request("thread/read", json{{"threadId", threadID}, {"includeTurns", true}}, timeout);
}

std::set<std::string> CodexAppServerClient::turnIDs(const std::string& threadID) {
    std::set<std::string> ids;
    for (const auto& turn : turns(readThread(threadID, std::chrono::seconds(10)))) {
        if (auto id = string(turn, "id")) ids.insert(*id);
    }
    return ids;
}

bool CodexAppServerClient::waitForReadableTurn(const std::string& threadID, const std::string& turnID,
                                               Seconds timeout) {
    const Clock& clock = platform_.clock;
    auto deadline = clock.monotonicNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
        Seconds left = deadline - clock.monotonicNow();
        try {
            if (responseContainsReadableTurn(readThread(threadID, clamp(left, Seconds(0.1), Seconds(3))), turnID)) {
                return true;
            }
        } catch (const Error&) {
            // Not readable yet.
        }
        if (clock.monotonicNow() < deadline) pause(Seconds(0.2));
        if (clock.monotonicNow() >= deadline || !isRunning()) return false;
    }
}

std::string CodexAppServerClient::waitForRunningTurn(const std::string& threadID,
                                                     const std::set<std::string>& excluding,
                                                     const std::string& fallbackTurnID, Seconds timeout) {
    const Clock& clock = platform_.clock;
    auto deadline = clock.monotonicNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    json lastReply;
    for (;;) {
        lastReply = readThread(threadID, clamp(deadline - clock.monotonicNow(), Seconds(1), Seconds(5)));
        const std::vector<json> candidates = turns(lastReply);
        const json* latest = nullptr;
        for (const auto& turn : candidates) {
            auto id = string(turn, "id");
            if (!id || excluding.count(*id)) continue;
            std::string status = normalisedStatus(turn);
            if (!isRunningStatus(status) && status != "completed") continue;
            // Ties keep the earlier turn.
            if (!latest || turnTime(turn) > turnTime(*latest)) latest = &turn;
        }
        if (latest) {
            if (auto id = string(*latest, "id")) return *id;
        }
        if (clock.monotonicNow() < deadline) pause(Seconds(0.2));
        if (clock.monotonicNow() >= deadline) break;
    }
    for (const auto& turn : turns(lastReply)) {
        if (string(turn, "id") == fallbackTurnID && isRunningStatus(normalisedStatus(turn))) return fallbackTurnID;
    }
    fail("Codex switched to Stop, but its visible running turn was not persisted.");
}

CodexTurnCompletion CodexAppServerClient::waitForTurnByPolling(const std::string& threadID, const std::string& turnID,
                                                                Seconds timeout) {
    const Clock& clock = platform_.clock;
    auto deadline = clock.monotonicNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
        json reply = readThread(threadID, clamp(deadline - clock.monotonicNow(), Seconds(1), Seconds(10)));
        for (const auto& turn : turns(reply)) {
            if (string(turn, "id") != turnID) continue;
            std::string status = normalisedStatus(turn);
            if (status == "completed") return {"completed", finalMessage(turn), ""};
            if (status == "failed" || status == "interrupted" || status == "cancelled" || status == "canceled") {
                return {status, finalMessage(turn), turnError(turn)};
            }
            break;
        }
        if (clock.monotonicNow() < deadline) pause(Seconds(1));
        if (clock.monotonicNow() >= deadline) {
            fail("The visible Codex task is still running. Open Codex to continue watching it.");
        }
    }
}

std::vector<json> CodexAppServerClient::turns(const json& response) {
    const json* thread = member(response, "thread");
    const json* list = thread ? member(*thread, "turns") : nullptr;
    if (!list || !list->is_array()) return {};
    for (const auto& turn : *list) {
        if (!turn.is_object()) return {};
    }
    return std::vector<json>(list->begin(), list->end());
}

std::optional<std::string> CodexAppServerClient::string(const json* value) {
    if (!value || value->is_null()) return std::nullopt;
    std::string result = trimmed(text(*value));
    if (result.empty()) return std::nullopt;
    return result;
}

std::optional<std::string> CodexAppServerClient::string(const json& object, const std::string& key) {
    return string(member(object, key.c_str()));
}

std::string CodexAppServerClient::finalMessage(const json& turn) {
    const json* items = member(turn, "items");
    if (!items || !items->is_array()) return {};
    auto typeOf = [](const json& item) { return string(item, "type"); };
    for (auto item = items->rbegin(); item != items->rend(); ++item) {
        const json* type = member(*item, "type");
        const json* phase = member(*item, "phase");
        if (type && phase && !type->is_null() && !phase->is_null() && text(*type) == "agentMessage" &&
            text(*phase) == "final_answer") {
            if (auto result = string(*item, "text")) return *result;
            break;
        }
    }
    for (auto item = items->rbegin(); item != items->rend(); ++item) {
        if (typeOf(*item) == "agentMessage") return string(*item, "text").value_or("");
    }
    return {};
}

std::string CodexAppServerClient::turnError(const json& turn) {
    const json* error = member(turn, "error");
    if (!error || !error->is_object()) return {};
    return string(*error, "message").value_or("");
}

std::string CodexAppServerClient::normalisedStatus(const json& turn) {
    const json* status = member(turn, "status");
    if (!status || status->is_null()) return {};
    std::string result;
    for (char c : lowercased(text(*status))) {
        if (c != '_' && c != '-') result += c;
    }
    return result;
}

bool CodexAppServerClient::responseContainsReadableTurn(const json& response, const std::string& turnID) {
    const json* thread = member(response, "thread");
    const json* list = thread ? member(*thread, "turns") : nullptr;
    if (!list || !list->is_array()) return false;
    for (const auto& turn : *list) {
        if (string(turn, "id") != turnID) continue;
        const json* items = member(turn, "items");
        if (!items || !items->is_array()) continue;
        for (const auto& item : *items) {
            if (string(item, "type") == "userMessage") return true;
        }
    }
    return false;
}

}  // namespace velmora
