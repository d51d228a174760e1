#pragma once

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "handoff/StopSignal.hpp"
#include "platform/Platform.hpp"
#include "platform/RunningTasks.hpp"

namespace velmora {

// One task's stop. Its bridge's stop (quitting) sets it, and so does the
// person at the computer through the task's Stop; either ends the task the
// same way, but only the second is recorded, as stopped at the computer.
class TaskStop : public std::enable_shared_from_this<TaskStop> {
public:
    // What the task's record says ("error", status "failed") once the person
    // at the computer stopped it.
    static constexpr const char* kStoppedHereText = "This task was stopped at the computer before it finished.";

    // Set with `bridgeSignal`, which `owner` keeps alive.
    static std::shared_ptr<TaskStop> linkedTo(std::shared_ptr<const void> owner, const StopSignal& bridgeSignal);

    const StopSignal& signal() const { return signal_; }
    bool isStopped() const { return signal_.isStopped(); }
    // The person at the computer ends the task.
    void stopHere();
    bool stoppedHere() const { return stoppedHere_; }

    // Reports the task to the platform's running tasks (none when it keeps
    // none); their Stop ends it here. Running until the handle's end.
    std::shared_ptr<RunningTasks::Task> announce(Platform& platform, RunningTasks::Info info);

private:
    TaskStop() = default;

    // Declared first: the signal the link points to outlives it.
    std::shared_ptr<const void> owner_;
    StopSignal signal_;
    std::atomic<bool> stoppedHere_{false};
    StopSignal::Registration link_;
};

// The outcome a finished record reports, by its "status".
RunningTasks::Outcome taskOutcome(const nlohmann::json& record, const TaskStop& stop);

}  // namespace velmora
