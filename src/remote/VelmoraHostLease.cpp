#include "remote/VelmoraHostLease.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/Identifiers.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Equal start times mean the same process; a reused identifier starts later.
constexpr double kStartTimeTolerance = 0.000001;

std::optional<VelmoraHostLeaseRecord> decodeRecord(const std::string& text) {
    auto json = untrustedJson(text);
    if (!json.is_object()) return std::nullopt;
    auto owner = json.find("owner");
    auto pid = json.find("pid");
    auto token = json.find("token");
    if (owner == json.end() || !owner->is_string() || token == json.end() || !token->is_string()) return std::nullopt;
    if (pid == json.end() || !pid->is_number_integer()) return std::nullopt;
    auto pidValue = pid->get<long long>();
    if (pidValue < std::numeric_limits<int>::min() || pidValue > std::numeric_limits<int>::max()) return std::nullopt;
    VelmoraHostLeaseRecord record{owner->get<std::string>(), static_cast<int>(pidValue), token->get<std::string>(), {}};
    auto started = json.find("processStartedAt");
    if (started != json.end() && !started->is_null()) {
        if (!started->is_number()) return std::nullopt;
        record.processStartedAt = started->get<double>();
    }
    // Extra keys of ours: a value of another form counts as absent, as it
    // does for the readers that do not know them.
    auto ticks = json.find("processStartTicks");
    auto boot = json.find("bootId");
    if (ticks != json.end() && ticks->is_number_unsigned() && boot != json.end() && boot->is_string()) {
        record.processStartTicks = ticks->get<unsigned long long>();
        record.bootId = boot->get<std::string>();
    }
    return record;
}

std::string encodeRecord(const VelmoraHostLeaseRecord& record) {
    nlohmann::json json{{"owner", record.owner}, {"pid", record.pid}, {"token", record.token}};
    if (record.processStartedAt) json["processStartedAt"] = *record.processStartedAt;
    if (record.processStartTicks && record.bootId) {
        json["processStartTicks"] = *record.processStartTicks;
        json["bootId"] = *record.bootId;
    }
    return json.dump();
}

}  // namespace

VelmoraHostLease::VelmoraHostLease(FileSystem& fileManager, const std::string& homeDirectory)
    : fileManager_(fileManager),
      leaseURL_(homeDirectory + "/Library/Application Support/Velmora/remote-host-lease.json"),
      token_(uuidString()) {}

VelmoraHostLease::~VelmoraHostLease() { release(); }

std::optional<VelmoraHostLeaseRecord> VelmoraHostLease::readRecord() const {
    auto content = fileManager_.readFile(leaseURL_);
    if (!content) return std::nullopt;
    return decodeRecord(*content);
}

bool VelmoraHostLease::acquire() {
    if (isHeld_) return true;
    try {
        fileManager_.createDirectories(leaseURL_.substr(0, leaseURL_.find_last_of('/')), kFolderMode);
    } catch (...) {
        // Creating the file below reports what matters.
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        pid_t self = currentProcessId();
        VelmoraHostLeaseRecord mine{owner_, static_cast<int>(self), token_, processStartTime(self)};
        if (auto boot = bootIdentifier()) {
            if (auto ticks = processStartTicks(self)) {
                mine.processStartTicks = ticks;
                mine.bootId = boot;
            }
        }
        switch (fileManager_.createFileExclusively(leaseURL_, encodeRecord(mine), kFileMode)) {
            case ExclusiveCreation::created:
                isHeld_ = true;
                return true;
            case ExclusiveCreation::failed:
                return false;
            case ExclusiveCreation::exists:
                break;
        }
        // Unreadable or undecodable: counted as held, and never removed.
        auto first = readRecord();
        if (!first || processOwnsLease(*first)) return false;
        // Stale. Another application may have found it stale too and already
        // replaced it: only the lease just judged is removed.
        auto second = readRecord();
        if (!second || second->token != first->token) return false;
        fileManager_.removeFile(leaseURL_);
    }
    return false;
}

bool VelmoraHostLease::processOwnsLease(const VelmoraHostLeaseRecord& record) const {
    if (record.pid < 1) return false;
    // A process of another user answers "not permitted": it is alive.
    if (probeProcess(record.pid) == ProcessProbe::gone) return false;
    // The start in ticks within this boot decides when the record has it:
    // the start on the wall clock moves when the clock is stepped.
    if (record.processStartTicks && record.bootId) {
        auto boot = bootIdentifier();
        auto ticks = processStartTicks(record.pid);
        if (boot && ticks) return *boot == *record.bootId && *ticks == *record.processStartTicks;
    }
    auto started = processStartTime(record.pid);
    if (!started) return true;
    if (record.processStartedAt) return std::fabs(*started - *record.processStartedAt) < kStartTimeTolerance;
    auto modified = fileManager_.modificationTime(leaseURL_);
    if (!modified) return true;
    return *started <= *modified;
}

bool VelmoraHostLease::isHeldByAnotherLiveProcess() const {
    auto record = readRecord();
    if (!record || record->token == token_) return false;
    return processOwnsLease(*record);
}

void VelmoraHostLease::release() {
    if (!isHeld_) return;
    auto record = readRecord();
    if (record && record->token == token_) fileManager_.removeFile(leaseURL_);
    isHeld_ = false;
}

}  // namespace velmora
