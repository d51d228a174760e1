#include "device/CodexRestart.hpp"

#include <algorithm>

#include "platform/Constants.hpp"

namespace velmora {

namespace {
constexpr auto kPoliteWait = std::chrono::seconds(4);
constexpr auto kForcedWait = std::chrono::seconds(8);
constexpr double kCheckInterval = 0.2;
}  // namespace

void CodexRestart::begin() {
    running_ = applications_.runningApplications(constants::kCodexBundleIdentifier);
    if (running_.empty()) return finish(false);
    // Read while they run: without a desktop entry this is how Codex starts
    // again. Only the instances the member started: a process another
    // instance started (an Electron helper) comes back with its parent.
    for (const auto& application : running_) {
        bool helper = std::any_of(running_.begin(), running_.end(), [&](const RunningApplication& other) {
            return other.pid != application.pid && other.pid == application.parentPid;
        });
        if (helper) continue;
        auto command = applications_.launchCommand(application);
        if (command && std::find(commands_.begin(), commands_.end(), *command) == commands_.end()) {
            commands_.push_back(std::move(*command));
        }
    }
    for (const auto& application : running_) applications_.terminate(application);
    deadline_ = clock_.monotonicNow() + kPoliteWait;
    main_.asyncAfter(kCheckInterval, [self = shared_from_this()] { self->check(); });
}

bool CodexRestart::anyRunning() {
    for (const auto& application : running_) {
        if (applications_.isRunning(application)) return true;
    }
    return false;
}

void CodexRestart::check() {
    if (!anyRunning()) return reopen();
    if (clock_.monotonicNow() >= deadline_) {
        if (forced_) return reopen();
        forced_ = true;
        for (const auto& application : running_) {
            if (applications_.isRunning(application)) applications_.forceTerminate(application);
        }
        deadline_ = clock_.monotonicNow() + kForcedWait;
    }
    main_.asyncAfter(kCheckInterval, [self = shared_from_this()] { self->check(); });
}

void CodexRestart::reopen() {
    auto location = applications_.applicationLocation(constants::kCodexBundleIdentifier);
    if (location) {
        applications_.openApplication(*location);
        return finish(true);
    }
    bool launched = false;
    for (const auto& command : commands_) launched = applications_.launchAgain(command) || launched;
    finish(launched);
}

void CodexRestart::finish(bool reopened) {
    if (auto finished = std::move(finished_)) {
        finished_ = nullptr;
        finished(reopened);
    }
}

}  // namespace velmora
