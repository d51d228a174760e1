#include "chat/JsonLineProcess.hpp"

#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "platform/Error.hpp"
#include "platform/Json.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// How long the reader may wait to hand the child a handler's answers.
constexpr auto kAnswerWriteTime = std::chrono::seconds(2);
// Between the polite end of a stopped child and the kill.
constexpr auto kKillGrace = std::chrono::seconds(2);

// The private folders made and not yet removed, so that quitting can remove
// those whose owner never got to stop its child.
struct PrivateFolders {
    std::mutex mutex;
    std::set<std::string> paths;
};

PrivateFolders& privateFolders() {
    static auto* folders = new PrivateFolders;  // used by reaper threads until the process ends
    return *folders;
}

void rememberFolder(const std::string& path) {
    std::lock_guard lock(privateFolders().mutex);
    privateFolders().paths.insert(path);
}

// Runs on the process's background thread after the child ended, when the
// platform's facilities may already be gone: plain file system calls only.
void removeFolder(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::lock_guard lock(privateFolders().mutex);
    privateFolders().paths.erase(path);
}

}  // namespace

void removePrivateFoldersLeftAtQuit() {
    std::set<std::string> paths;
    {
        std::lock_guard lock(privateFolders().mutex);
        paths.swap(privateFolders().paths);
    }
    for (const auto& path : paths) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::string compactJSON(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

JsonLineProcess::JsonLineProcess(Processes& processes, FileSystem& files, Handlers handlers)
    : processes_(processes), files_(files), handlers_(std::move(handlers)) {}

JsonLineProcess::~JsonLineProcess() {
    stop();
    // The reader may have stopped the child itself and still be on its way
    // out of a callback: the state it uses stays until it has left.
    std::shared_ptr<ChildProcess> launched;
    {
        auto guard = lock();
        launched = launched_;
    }
    if (launched) launched->detachCallbacks();
}

void JsonLineProcess::launch(Options options) {
    const std::string directory = options.privateDirectory;
    {
        auto guard = lock();
        if (stopped_) throw Error("VelmoraProcess", 1, "The process was stopped before it started.");
        framer_ = std::make_unique<LineFramer>(options.bufferLimit != 0 ? options.bufferLimit
                                                                        : std::numeric_limits<std::size_t>::max());
        overflowStops_ = options.overflowStops;
    }
    if (!directory.empty()) {
        files_.createPrivateDirectory(directory, 0700);
        rememberFolder(directory);
        if (options.spec.workingDirectory.empty()) options.spec.workingDirectory = directory;
        auto guard = lock();
        privateDirectory_ = directory;
    }
    options.spec.pipeStandardInput = true;
    options.spec.mergeStandardError = false;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [this](const std::string& chunk, OutputStream stream) { receive(chunk, stream); };
    callbacks.onExit = [this](const ExitStatus&) {
        auto guard = lock();
        exited_ = true;
        shared_->condition.notify_all();
    };
    std::shared_ptr<ChildProcess> process;
    try {
        process = processes_.launch(options.spec, std::move(callbacks));
    } catch (...) {
        {
            auto guard = lock();
            stopped_ = true;
            privateDirectory_.clear();
        }
        if (!directory.empty()) removeFolder(directory);
        throw;
    }
    {
        auto guard = lock();
        launched_ = process;
        process_ = std::move(process);
        if (!stopped_) return;
    }
    // Stopped while it started: it is ended like any other.
    stop();
}

void JsonLineProcess::receive(const std::string& chunk, OutputStream stream) {
    std::vector<json> answers;
    bool stopForOverflow = false;
    {
        auto guard = lock();
        if (stopped_) return;
        if (stream == OutputStream::standardError) {
            if (!handlers_.standardError) return;
            handlers_.standardError(chunk);
        } else if (framer_) {
            bool withinLimit = framer_->append(chunk, [&](std::string_view line) {
                json message = untrustedJson(line);
                if (message.is_object() && handlers_.line) handlers_.line(message, answers);
            });
            if (!withinLimit && handlers_.overflow) handlers_.overflow();
            stopForOverflow = !withinLimit && overflowStops_;
        }
        shared_->condition.notify_all();
    }
    if (stopForOverflow) {
        stop();
        return;
    }
    if (answers.empty()) return;
    auto deadline = Clock::now() + kAnswerWriteTime;
    for (const auto& answer : answers) {
        if (!write(answer, deadline)) return;
    }
}

bool JsonLineProcess::write(const json& message, Clock::time_point deadline) {
    std::shared_ptr<ChildProcess> process;
    {
        auto guard = lock();
        if (stopped_ || exited_) return false;
        process = process_;
    }
    if (!process) return false;
    std::string line = compactJSON(message) + "\n";
    if (writeTurn_.takeUntil(deadline)) {
        bool written = process->write(line, deadline);
        writeTurn_.give();
        if (written) return true;
    }
    // The child stopped reading (or went away), perhaps with a line half
    // written, or another writer waits on it still: nothing more can be said to it.
    stop();
    return false;
}

void JsonLineProcess::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point time,
                                const std::function<bool()>& predicate, StopEndsWait ends) {
    shared_->condition.wait_until(lock, time, [&] {
        return endedLocked() || (ends == StopEndsWait::yes && stopped_) || predicate();
    });
}

void JsonLineProcess::stop() {
    // Everything used after the lock is released is copied under it: the
    // owner may be destroying this object meanwhile.
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ChildProcess> process;
    std::string directory;
    {
        auto guard = lock();
        shared = shared_;
        if (stopped_ && !process_ && privateDirectory_.empty()) return;
        stopped_ = true;
        // A launch under way finishes the stop once its process exists.
        process = std::move(process_);
        process_.reset();
        directory = std::move(privateDirectory_);
        privateDirectory_.clear();
        shared_->condition.notify_all();
    }
    if (!process) {
        if (!directory.empty()) removeFolder(directory);
        return;
    }
    // Closing the input first ends a write that waits for room, so the
    // handler it may hold up returns at once.
    process->closeStandardInput();
    process->detachCallbacks();
    process->terminateThenKill(kKillGrace, [shared = std::move(shared), directory] {
        if (!directory.empty()) removeFolder(directory);
        std::lock_guard guard(shared->mutex);
        shared->reaped = true;
        shared->condition.notify_all();
    });
}

bool JsonLineProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto guard = lock();
    if (!launched_) return true;
    if (stopped_) return shared_->condition.wait_until(guard, deadline, [&] { return shared_->reaped; });
    auto process = launched_;
    guard.unlock();
    return process->waitForExit(timeout).has_value();
}

}  // namespace velmora
