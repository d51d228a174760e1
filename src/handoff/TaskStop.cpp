#include "handoff/TaskStop.hpp"

namespace velmora {

std::shared_ptr<TaskStop> TaskStop::linkedTo(std::shared_ptr<const void> owner, const StopSignal& bridgeSignal) {
    std::shared_ptr<TaskStop> stop(new TaskStop());
    stop->owner_ = std::move(owner);
    stop->link_ = bridgeSignal.registerStopper([weak = std::weak_ptr<TaskStop>(stop)] {
        if (auto task = weak.lock()) task->signal_.stop();
    });
    return stop;
}

void TaskStop::stopHere() {
    // A task its bridge already stopped is ended by quitting, not by the member.
    if (signal_.isStopped()) return;
    stoppedHere_ = true;
    signal_.stop();
}

std::shared_ptr<RunningTasks::Task> TaskStop::announce(Platform& platform, RunningTasks::Info info) {
    if (!platform.runningTasks) return nullptr;
    return platform.runningTasks->begin(std::move(info), [weak = weak_from_this()] {
        if (auto task = weak.lock()) task->stopHere();
    });
}

RunningTasks::Outcome taskOutcome(const nlohmann::json& record, const TaskStop& stop) {
    using Outcome = RunningTasks::Outcome;
    std::string status;
    if (auto found = record.is_object() ? record.find("status") : record.end();
        found != record.end() && found->is_string()) {
        status = found->get<std::string>();
    }
    if (status == "completed") return Outcome::completed;
    if (status == "approval_required" || status == "clarification_required") return Outcome::needsApproval;
    if (stop.stoppedHere()) return Outcome::stoppedHere;
    if (status == "failed") return Outcome::failed;
    return Outcome::ended;
}

}  // namespace velmora
