#include "app/TaskPresence.hpp"

#include "platform/RegularExpression.hpp"
#include "platform/Text.hpp"

namespace velmora {

namespace {

constexpr std::size_t kFirstWords = 80;

std::string forWhom(const RunningTasks::Info& info) {
    std::string words = TaskPresence::firstWords(info.command);
    std::string text = info.persona + " in " + info.tool;
    if (!words.empty()) text += ": \u201C" + words + "\u201D";
    return text;
}

}  // namespace

std::string TaskPresence::firstWords(const std::string& command) {
    static const RegularExpression whitespace(R"(\s+)");
    std::string line = trimmed(whitespace.replacingMatches(command, " "));
    if (graphemeCount(line) <= kFirstWords) return line;
    return trimmed(graphemePrefix(line, kFirstWords)) + "\u2026";
}

DesktopNotifications::Notice TaskPresence::runningNotice(const RunningTasks::Info& info) {
    return {"Running a task from your phone", forWhom(info), {{kStopAction, "Stop"}}, true};
}

std::optional<DesktopNotifications::Notice> TaskPresence::endedNotice(const RunningTasks::Info& info,
                                                                      RunningTasks::Outcome outcome) {
    using Outcome = RunningTasks::Outcome;
    std::string summary;
    switch (outcome) {
        case Outcome::ended:
            return std::nullopt;
        case Outcome::completed:
            summary = "The task from your phone finished";
            break;
        case Outcome::needsApproval:
            summary = "The task from your phone needs your approval";
            break;
        case Outcome::failed:
            summary = "The task from your phone did not finish";
            break;
        case Outcome::stoppedHere:
            summary = "The task from your phone was stopped";
            break;
    }
    return DesktopNotifications::Notice{summary, forWhom(info), {}, false};
}

std::string TaskPresence::startLine(const RunningTasks::Info& info) {
    return "A task from your phone started: " + forWhom(info);
}

std::string TaskPresence::endLine(const RunningTasks::Info& info, RunningTasks::Outcome outcome) {
    using Outcome = RunningTasks::Outcome;
    const char* how = "ended";
    switch (outcome) {
        case Outcome::ended:
            how = "ended";
            break;
        case Outcome::completed:
            how = "finished";
            break;
        case Outcome::needsApproval:
            how = "needs approval";
            break;
        case Outcome::failed:
            how = "failed";
            break;
        case Outcome::stoppedHere:
            how = "was stopped at this computer";
            break;
    }
    return std::string("A task from your phone ") + how + ": " + forWhom(info);
}

TaskPresence::TaskPresence(std::shared_ptr<RunningTasks> tasks, Outputs outputs)
    : tasks_(std::move(tasks)), outputs_(std::move(outputs)) {
    if (!tasks_) return;
    *running_ = tasks_->count();
    DesktopNotifications* notifications = outputs_.notifications;
    if (notifications) {
        notifications->setActionHandler([weak = std::weak_ptr<RunningTasks>(tasks_)](std::uint64_t key,
                                                                                     const std::string& action) {
            if (action != kStopAction) return;
            if (auto tasks = weak.lock()) tasks->stop(key);
        });
    }
    auto log = outputs_.log;
    auto changed = outputs_.runningChanged;
    auto running = running_;
    listener_ = tasks_->addListener(
        {[notifications, log, changed, running](std::uint64_t id, const RunningTasks::Info& info) {
             if (notifications) notifications->show(id, runningNotice(info));
             if (log) log(startLine(info));
             if (changed) changed(++*running);
         },
         [notifications, log, changed, running](std::uint64_t id, const RunningTasks::Info& info,
                                                RunningTasks::Outcome outcome) {
             if (changed) changed(--*running);
             if (notifications) {
                 if (auto notice = endedNotice(info, outcome)) {
                     notifications->show(id, *notice);
                 } else {
                     notifications->close(id);
                 }
             }
             if (log) log(endLine(info, outcome));
         }});
}

TaskPresence::~TaskPresence() {
    if (!tasks_) return;
    tasks_->removeListener(listener_);
    if (outputs_.notifications) outputs_.notifications->setActionHandler(nullptr);
}

}  // namespace velmora
