#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The flat JSON object a task bridge keeps for each voice handoff: written to
// the bridge's state file on every change, and, when it carries a
// "requestId", to a file of its own per request id, and returned to the phone.

// A request parameter as text: nothing (absent or null) is the empty string; a
// string as it is, any other value as its compact JSON. Control characters
// (U+0000–U+001F, U+007F) become spaces, white space and line breaks are
// trimmed from both ends, and the first `limit` characters are kept.
std::string clean(const nlohmann::json& value, std::size_t limit);
// The same for `object[key]`; absent when `object` is not an object.
std::string clean(const nlohmann::json& object, const std::string& key, std::size_t limit);

// The text a failure shows the member: the fixed sentences for a spent weekly
// allowance and for a tier the member does not have, otherwise the text
// without loopback URLs and Cloudflare ray ids, trimmed, at most 500
// characters.
// The allowance sentence names the tool the work is saved in.
extern const char* const kCodexAllowanceUsed;
extern const char* const kClaudeAllowanceUsed;
std::string userFacingFailure(const std::string& text, const char* allowanceSentence = kCodexAllowanceUsed);

// A random UUID made once per process: it marks the records this run of the
// application writes, so a record left "working" by an earlier run is never
// taken for a task still under way.
const std::string& taskProcessInstanceID();

// Whether a URL parser would take the text: a scheme, then printable ASCII
// without the characters a URL never holds unescaped.
bool isURL(const std::string& text);

// The folder voice tasks work in: `VELMORA_VOICE_WORKSPACE`, else "Velmora
// Voice Workspace" in the home folder, created with mode 0700. The root and
// the home folder themselves are refused with Error(domain, 1, …).
std::string voiceWorkspace(Platform& platform, const std::string& errorDomain);

// ISO 8601 in UTC without fractional seconds.
std::string taskTimestamp(const Clock& clock);

// What a record left "connecting" or "working" by a task of this process
// that no longer runs reads as, under "error" with the status "failed".
extern const char* const kTaskEndedUnfinished;

// One task of this process, from its start until its work has ended (the
// wait for its end included). While it lives, the records it wrote read as
// written; once it has gone, one it left "connecting" or "working" reads as
// failed, since nothing in this process will finish it.
class RunningTask {
public:
    RunningTask();
    ~RunningTask();
    RunningTask(const RunningTask&) = delete;
    RunningTask& operator=(const RunningTask&) = delete;
    std::uint64_t token() const { return token_; }

private:
    std::uint64_t token_;
};

// The state file of one bridge and its per-request folder beside it.
class TaskRecordStore {
public:
    // `requestFolderName` is the folder next to the state file that holds one
    // record per request id ("codex-tasks"). A stored record is returned for a
    // request id again only with one of `acceptedStatuses` (every known
    // status by default); failures name `allowanceSentence`.
    TaskRecordStore(FileSystem& files, std::string stateFile, std::string requestFolderName,
                    std::vector<std::string> acceptedStatuses = {"connecting", "working", "approval_required",
                                                                 "clarification_required", "completed", "failed"},
                    const char* allowanceSentence = kCodexAllowanceUsed);

    const std::string& stateFile() const { return stateFile_; }
    // "<folder>/<request folder>/<unpadded URL-safe Base64 of the id>.json".
    std::string requestFile(const std::string& requestID) const;

    // The record to its request file, when it has a non-empty "requestId",
    // then to the state file. Throws Error.
    void write(const nlohmann::json& record);
    // The same, for `task`, which now holds those files' records.
    void write(const nlohmann::json& record, const RunningTask& task);
    // Sorted keys, atomically, mode 0600 in folders of mode 0700. Throws Error.
    void write(const nlohmann::json& record, const std::string& path);

    // The state file's object with its "error" passed through
    // userFacingFailure; an empty object when there is none. A record of
    // this run left unfinished by a task that has ended reads as failed.
    // Never throws.
    nlohmann::json lastTask() const;

    // The stored record of the request id, when one may be returned instead
    // of running the request again: its status is known, and a task still
    // "connecting" or "working" belongs to this run of the application (one
    // that has ended reads as failed, as in lastTask).
    std::optional<nlohmann::json> existingTask(const std::string& requestID) const;

private:
    FileSystem& files_;
    std::string stateFile_;
    std::string requestFolder_;
    std::vector<std::string> acceptedStatuses_;
    const char* allowanceSentence_;
};

}  // namespace velmora
