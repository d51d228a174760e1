#include "platform/RunningTasks.hpp"

#include <utility>

namespace velmora {

std::shared_ptr<RunningTasks> RunningTasks::create(SleepInhibitor* inhibitor) {
    return std::shared_ptr<RunningTasks>(new RunningTasks(inhibitor));
}

void RunningTasks::Task::end(Outcome outcome) {
    std::call_once(ended_, [&] {
        if (auto owner = owner_.lock()) owner->ended(id_, outcome);
    });
}

std::shared_ptr<RunningTasks::Task> RunningTasks::begin(Info info, std::function<void()> stop) {
    std::lock_guard guard(mutex_);
    std::uint64_t id = ++nextId_;
    auto [entry, inserted] = tasks_.emplace(id, Entry{std::move(info), std::move(stop)});
    if (tasks_.size() == 1 && inhibitor_) inhibitor_->inhibit(kInhibitReason);
    for (auto& [token, listener] : listeners_) {
        if (listener.started) listener.started(id, entry->second.info);
    }
    return std::shared_ptr<Task>(new Task(weak_from_this(), id));
}

void RunningTasks::ended(std::uint64_t id, Outcome outcome) {
    Entry entry;  // its stopper goes after the lock
    std::lock_guard guard(mutex_);
    auto found = tasks_.find(id);
    if (found == tasks_.end()) return;
    entry = std::move(found->second);
    tasks_.erase(found);
    if (tasks_.empty() && inhibitor_) inhibitor_->release();
    for (auto& [token, listener] : listeners_) {
        if (listener.ended) listener.ended(id, entry.info, outcome);
    }
}

bool RunningTasks::stop(std::uint64_t id) {
    std::function<void()> stopper;
    {
        std::lock_guard guard(mutex_);
        auto found = tasks_.find(id);
        if (found == tasks_.end()) return false;
        stopper = std::exchange(found->second.stop, nullptr);
    }
    if (stopper) stopper();
    return true;
}

std::size_t RunningTasks::count() const {
    std::lock_guard guard(mutex_);
    return tasks_.size();
}

std::vector<std::pair<std::uint64_t, RunningTasks::Info>> RunningTasks::running() const {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<std::uint64_t, Info>> result;
    for (const auto& [id, entry] : tasks_) result.emplace_back(id, entry.info);
    return result;
}

std::uint64_t RunningTasks::addListener(Listener listener) {
    std::lock_guard guard(mutex_);
    std::uint64_t token = ++nextListener_;
    listeners_.emplace(token, std::move(listener));
    return token;
}

void RunningTasks::removeListener(std::uint64_t token) {
    Listener dropped;
    std::lock_guard guard(mutex_);
    auto found = listeners_.find(token);
    if (found == listeners_.end()) return;
    dropped = std::move(found->second);
    listeners_.erase(found);
}

}  // namespace velmora
