#include "handoff/TaskRecords.hpp"

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/Base64.hpp"
#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Json.hpp"
#include "platform/RegularExpression.hpp"
#include "platform/Text.hpp"
#include "platform/Time.hpp"

namespace velmora {

using nlohmann::json;

const char* const kCodexAllowanceUsed =
    "Your weekly Velmora allowance has been used. Your work is saved in Codex and the allowance resets Monday. "
    "Upgrade from your Velmora profile if you want to continue now.";
const char* const kClaudeAllowanceUsed =
    "Your weekly Velmora allowance has been used. Your work is saved in Claude Code and the allowance resets "
    "Monday. Upgrade from your Velmora profile if you want to continue now.";

const char* const kTaskEndedUnfinished = "This task stopped before it finished.";

namespace {

constexpr const char* kProNotIncluded =
    "Velmora Pro is included for paying members. Choose Velmora High or upgrade from your Velmora profile.";
constexpr std::size_t kFailureLimit = 500;

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Which running task wrote each record file last, and which tasks still run.
struct RecordWriters {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::set<std::uint64_t> running;
    std::map<std::string, std::uint64_t> writers;

    static RecordWriters& shared() {
        static RecordWriters* tasks = new RecordWriters;  // used by tasks until the process ends
        return *tasks;
    }
    bool isRunning(const std::string& path) {
        std::lock_guard guard(mutex);
        auto writer = writers.find(path);
        return writer != writers.end() && running.count(writer->second) > 0;
    }
};

bool isUnfinished(const std::string& status) { return status == "connecting" || status == "working"; }

}  // namespace

RunningTask::RunningTask() {
    auto& tasks = RecordWriters::shared();
    std::lock_guard guard(tasks.mutex);
    token_ = ++tasks.next;
    tasks.running.insert(token_);
}

RunningTask::~RunningTask() {
    auto& tasks = RecordWriters::shared();
    std::lock_guard guard(tasks.mutex);
    tasks.running.erase(token_);
    for (auto it = tasks.writers.begin(); it != tasks.writers.end();) {
        it = it->second == token_ ? tasks.writers.erase(it) : std::next(it);
    }
}

std::string clean(const json& value, std::size_t limit) {
    if (value.is_null() || value.is_discarded()) return {};
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false, json::error_handler_t::replace);
    // Control characters are single bytes in UTF-8 and never part of a longer sequence.
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return graphemePrefix(trimmed(text), limit);
}

std::string clean(const json& object, const std::string& key, std::size_t limit) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found == object.end() ? std::string() : clean(*found, limit);
}

std::string userFacingFailure(const std::string& text, const char* allowanceSentence) {
    if (containsCaseInsensitive(text, "weekly Velmora allowance has been used")) return allowanceSentence;
    if (containsCaseInsensitive(text, "Velmora Pro is available")) return kProNotIncluded;
    static const RegularExpression loopbackURL(R"(,?\s*url:\s*http://127\.0\.0\.1:\d+/[^,\s]+)",
                                               RegularExpression::Options::caseInsensitive);
    static const RegularExpression rayID(R"(,?\s*cf-ray:\s*[^\s,]+)", RegularExpression::Options::caseInsensitive);
    std::string result = rayID.replacingMatches(loopbackURL.replacingMatches(text, ""), "");
    return graphemePrefix(trimmed(result), kFailureLimit);
}

const std::string& taskProcessInstanceID() {
    static const std::string id = uuidString();
    return id;
}

std::string taskTimestamp(const Clock& clock) { return iso8601(clock.now()); }

TaskRecordStore::TaskRecordStore(FileSystem& files, std::string stateFile, std::string requestFolderName,
                                 std::vector<std::string> acceptedStatuses, const char* allowanceSentence)
    : files_(files),
      stateFile_(std::move(stateFile)),
      requestFolder_(folderOf(stateFile_) + "/" + requestFolderName),
      acceptedStatuses_(std::move(acceptedStatuses)),
      allowanceSentence_(allowanceSentence) {}

std::string TaskRecordStore::requestFile(const std::string& requestID) const {
    return requestFolder_ + "/" + base64URLUnpadded(requestID) + ".json";
}

void TaskRecordStore::write(const json& record) {
    // The request's own file first: whoever sees the change in the state file
    // finds it in the request's file too.
    auto requestID = record.find("requestId");
    if (requestID != record.end() && requestID->is_string() && !requestID->get<std::string>().empty()) {
        write(record, requestFile(requestID->get<std::string>()));
    }
    write(record, stateFile_);
}

void TaskRecordStore::write(const json& record, const RunningTask& task) {
    {
        // Taken before the files change, so the record never reads as left behind.
        auto& tasks = RecordWriters::shared();
        std::lock_guard guard(tasks.mutex);
        auto requestID = record.find("requestId");
        if (requestID != record.end() && requestID->is_string() && !requestID->get<std::string>().empty()) {
            tasks.writers[requestFile(requestID->get<std::string>())] = task.token();
        }
        tasks.writers[stateFile_] = task.token();
    }
    write(record);
}

void TaskRecordStore::write(const json& record, const std::string& path) {
    // nlohmann's objects keep their keys sorted.
    // Rewritten at every step of a task; a power cut ends the task anyway.
    files_.writeFileAtomically(path, record.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600, 0700,
                               WriteDurability::survivesCrash);
}

namespace {

// A record of this run whose task ended before writing its end: failed.
void markLeftBehind(json& record, const std::string& path) {
    if (!isUnfinished(lowercased(clean(record, "status", 40)))) return;
    if (clean(record, "ownerInstanceId", 180) != taskProcessInstanceID()) return;
    if (RecordWriters::shared().isRunning(path)) return;
    record["status"] = "failed";
    record["error"] = kTaskEndedUnfinished;
}

}  // namespace

json TaskRecordStore::lastTask() const {
    auto text = files_.readFile(stateFile_);
    if (!text) return json::object();
    auto record = parseUntrustedJsonObject(*text);
    if (!record) return json::object();
    markLeftBehind(*record, stateFile_);
    auto error = record->find("error");
    if (error != record->end() && error->is_string() && !error->get<std::string>().empty()) {
        *error = userFacingFailure(error->get<std::string>(), allowanceSentence_);
    }
    return std::move(*record);
}

std::optional<json> TaskRecordStore::existingTask(const std::string& requestID) const {
    std::optional<json> record;
    const std::string path = requestFile(requestID);
    if (auto text = files_.readFile(path)) record = parseUntrustedJsonObject(*text);
    if (record) {
        markLeftBehind(*record, path);
    } else {
        record = lastTask();
    }
    if (record->empty()) return std::nullopt;
    if (clean(*record, "requestId", 180) != requestID) return std::nullopt;
    std::string status = lowercased(clean(*record, "status", 40));
    bool accepted = false;
    for (const auto& name : acceptedStatuses_) accepted = accepted || status == name;
    if (!accepted) return std::nullopt;
    if ((status == "connecting" || status == "working") &&
        clean(*record, "ownerInstanceId", 180) != taskProcessInstanceID()) {
        return std::nullopt;
    }
    return record;
}

bool isURL(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return false;
        if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) return false;
    }
    return true;
}

namespace {

std::string standardisedPath(const std::string& path) {
    std::filesystem::path absolute = std::filesystem::path(path);
    if (absolute.is_relative()) {
        std::error_code ignored;
        absolute = std::filesystem::current_path(ignored) / absolute;
    }
    std::string result = absolute.lexically_normal().string();
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

}  // namespace

std::string voiceWorkspace(Platform& platform, const std::string& errorDomain) {
    std::string configured = clean(nlohmann::json(platform.environment.get("VELMORA_VOICE_WORKSPACE").value_or("")), 2000);
    std::string home = standardisedPath(platform.environment.homeDirectory());
    std::string path = configured.empty() ? home + "/Velmora Voice Workspace" : standardisedPath(configured);
    if (path == "/" || path == home) {
        throw Error(errorDomain, 1, "Choose a dedicated Velmora Voice Workspace instead of the whole computer.");
    }
    platform.files.createDirectories(path, 0700);
    return path;
}

}  // namespace velmora
