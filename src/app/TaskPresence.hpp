#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DesktopNotifications.hpp"
#include "platform/RunningTasks.hpp"

namespace velmora {

// Tells the person at the computer about the tasks from the phone: one
// desktop notification per task, with a Stop that ends the task there, shown
// at its start and replaced (or closed) at its end; and, headless, one log
// line per start and end.
class TaskPresence {
public:
    struct Outputs {
        // None headless, or without a desktop.
        DesktopNotifications* notifications = nullptr;
        // One line, without its line feed; none with a desktop.
        std::function<void(const std::string& line)> log;
        // How many run now, after each start and end; returns at once.
        std::function<void(std::size_t running)> runningChanged;
    };

    // `notifications` must outlive this object.
    TaskPresence(std::shared_ptr<RunningTasks> tasks, Outputs outputs);
    ~TaskPresence();
    TaskPresence(const TaskPresence&) = delete;
    TaskPresence& operator=(const TaskPresence&) = delete;

    static constexpr const char* kStopAction = "stop";

    // The first words of the request, on one line, "…" where cut.
    static std::string firstWords(const std::string& command);
    static DesktopNotifications::Notice runningNotice(const RunningTasks::Info& info);
    // None where the notice just goes (the program quitting).
    static std::optional<DesktopNotifications::Notice> endedNotice(const RunningTasks::Info& info,
                                                                   RunningTasks::Outcome outcome);
    static std::string startLine(const RunningTasks::Info& info);
    static std::string endLine(const RunningTasks::Info& info, RunningTasks::Outcome outcome);

private:
    std::shared_ptr<RunningTasks> tasks_;
    Outputs outputs_;
    std::uint64_t listener_ = 0;
    // Counted under the registry's lock, which orders the starts and ends.
    std::shared_ptr<std::size_t> running_ = std::make_shared<std::size_t>(0);
};

}  // namespace velmora
