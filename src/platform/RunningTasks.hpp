#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SleepInhibitor.hpp"

namespace velmora {

// The tasks from the phone that run on this computer now, as the task
// bridges report them: from a task's start to its end, one inhibitor against
// idle sleep is held for all of them, and the listeners (the tray, the
// notifications, the headless log) hear of every start and end.
//
// Thread-safe. Listeners and the inhibitor are called under the registry's
// lock, so that they hear starts and ends in order: they return at once
// (hopping onto their own queue) and never call back into the registry.
class RunningTasks : public std::enable_shared_from_this<RunningTasks> {
public:
    static constexpr const char* kInhibitReason = "A task from your phone is running";

    enum class Outcome {
        // Ended by the program's own stop (quitting) or without a final word.
        ended,
        completed,
        // Waits for the member's approval in the tool.
        needsApproval,
        failed,
        // Stopped by the person at the computer.
        stoppedHere,
    };

    struct Info {
        // What runs it: "Codex", "Claude Code", "Claude Zovovud".
        std::string tool;
        std::string persona;
        std::string command;
    };

    struct Listener {
        std::function<void(std::uint64_t id, const Info& info)> started;
        std::function<void(std::uint64_t id, const Info& info, Outcome outcome)> ended;
    };

    // One running task; it ends at `end` or, at the latest, when the last
    // copy of it goes.
    class Task {
    public:
        ~Task() { end(Outcome::ended); }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        // The first call counts; later ones do nothing.
        void end(Outcome outcome);
        std::uint64_t id() const { return id_; }

    private:
        friend class RunningTasks;
        Task(std::weak_ptr<RunningTasks> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::weak_ptr<RunningTasks> owner_;
        std::uint64_t id_;
        std::once_flag ended_;
    };

    // `inhibitor` may be null; it must outlive the registry.
    static std::shared_ptr<RunningTasks> create(SleepInhibitor* inhibitor);

    // A task starts; `stop` ends it as quitting would, and is called (outside
    // the lock) at most once, by `stop(id)`.
    std::shared_ptr<Task> begin(Info info, std::function<void()> stop);
    // Ends the task as quitting would, on the member's word; its bridge then
    // records it as stopped at the computer. False when it already ended.
    bool stop(std::uint64_t id);

    std::size_t count() const;
    std::vector<std::pair<std::uint64_t, Info>> running() const;

    // Hears every start and end from now on; until `removeListener`.
    std::uint64_t addListener(Listener listener);
    void removeListener(std::uint64_t token);

private:
    explicit RunningTasks(SleepInhibitor* inhibitor) : inhibitor_(inhibitor) {}
    void ended(std::uint64_t id, Outcome outcome);

    struct Entry {
        Info info;
        std::function<void()> stop;
    };

    SleepInhibitor* inhibitor_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> tasks_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextId_ = 0;
    std::uint64_t nextListener_ = 0;
};

}  // namespace velmora
