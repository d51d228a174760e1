#include "chat/JsonLineChild.hpp"

#include <filesystem>

#include "platform/Error.hpp"
#include "platform/Json.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// How long the reader may wait to hand a server request its answer.
constexpr auto kAnswerWriteTime = std::chrono::seconds(2);
// Between the polite end of a stopped child and the kill.
constexpr auto kKillGrace = std::chrono::seconds(2);

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::duration<double> timeout) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Runs on the process's background thread after the child ended, when the
// platform's facilities may already be gone: plain file system calls only.
void removeFolder(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

std::string compactJSON(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

JsonLineMessage classifyJsonLine(std::string_view line) {
    JsonLineMessage result;
    json message = untrustedJson(line);
    if (!message.is_object()) return result;
    auto id = message.find("id");
    auto method = message.find("method");
    bool hasMethod = method != message.end() && method->is_string();
    if (id != message.end() && hasMethod) {
        result.kind = JsonLineMessage::Kind::serverRequest;
        result.id = std::move(*id);
        result.method = method->get<std::string>();
        auto params = message.find("params");
        result.params = params != message.end() ? std::move(*params) : json::object();
        return result;
    }
    if (id != message.end() && id->is_number_integer() && method == message.end()) {
        result.kind = JsonLineMessage::Kind::reply;
        result.replyId = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>())
                                                  : id->get<std::int64_t>();
        result.message = std::move(message);
        return result;
    }
    if (hasMethod) {
        auto params = message.find("params");
        if (params != message.end() && params->is_object()) {
            result.kind = JsonLineMessage::Kind::notification;
            result.method = method->get<std::string>();
            result.params = std::move(*params);
        }
    }
    return result;
}

JsonLineChild::JsonLineChild(Processes& processes, FileSystem& files, Handlers handlers)
    : processes_(processes), files_(files), handlers_(std::move(handlers)) {}

JsonLineChild::~JsonLineChild() { stop(); }

void JsonLineChild::launch(Launch launch) {
    {
        std::unique_lock guard(mutex_);
        if (stopped_) {
            guard.unlock();
            if (!launch.privateDirectory.empty()) files_.removeRecursively(launch.privateDirectory);
            throw Error("VelmoraProcess", 1, "The process was stopped before it started.");
        }
        framer_ = std::make_unique<LineFramer>(launch.bufferLimit);
        privateDirectory_ = launch.privateDirectory;
    }
    launch.spec.pipeStandardInput = true;
    launch.spec.mergeStandardError = false;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [this](const std::string& chunk, OutputStream stream) {
        if (stream == OutputStream::standardOutput) receive(chunk);
    };
    callbacks.onExit = [this](const ExitStatus&) {
        std::lock_guard guard(mutex_);
        exited_ = true;
        condition_.notify_all();
    };
    std::shared_ptr<ChildProcess> process;
    try {
        process = processes_.launch(launch.spec, std::move(callbacks));
    } catch (...) {
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
        }
        if (!launch.privateDirectory.empty()) files_.removeRecursively(launch.privateDirectory);
        std::lock_guard guard(mutex_);
        privateDirectory_.clear();
        throw;
    }
    {
        std::lock_guard guard(mutex_);
        process_ = std::move(process);
        if (!stopped_) return;
    }
    // Stopped while it started: it is ended like any other.
    stop();
}

void JsonLineChild::receive(const std::string& chunk) {
    std::vector<std::string> answers;
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ || !framer_) return;
        bool withinLimit = framer_->append(chunk, [&](std::string_view line) { handleLine(line, answers); });
        if (!withinLimit && handlers_.overflow) handlers_.overflow();
        condition_.notify_all();
        process = process_;
    }
    if (answers.empty() || !process) return;
    std::string text;
    for (const auto& answer : answers) text += answer;
    writeLine(text, std::chrono::steady_clock::now() + kAnswerWriteTime);
}

void JsonLineChild::handleLine(std::string_view line, std::vector<std::string>& answers) {
    JsonLineMessage message = classifyJsonLine(line);
    switch (message.kind) {
        case JsonLineMessage::Kind::dropped: return;
        case JsonLineMessage::Kind::serverRequest: {
            json answer = handlers_.serverRequest
                              ? handlers_.serverRequest(message.method, message.params)
                              : json{{"error", {{"code", -32601}, {"message", "Method not found"}}}};
            answer["id"] = std::move(message.id);
            answers.push_back(compactJSON(answer) + "\n");
            return;
        }
        case JsonLineMessage::Kind::reply:
            // Replies nobody waits for are not kept, so a child cannot fill memory with them.
            if (pending_.count(message.replyId)) replies_[message.replyId] = std::move(message.message);
            return;
        case JsonLineMessage::Kind::notification:
            if (handlers_.notification) handlers_.notification(message.method, message.params);
            return;
    }
}

bool JsonLineChild::writeLine(const std::string& line, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ || exited_) return false;
        process = process_;
    }
    if (!process) return false;
    std::unique_lock writing(writeLock_, std::defer_lock);
    if (writing.try_lock_until(deadline)) {
        if (process->write(line, deadline)) return true;
        writing.unlock();
    }
    // The child stopped reading (or went away), perhaps with a line half
    // written, or another writer waits on it still: nothing more can be said to it.
    stop();
    return false;
}

std::optional<json> JsonLineChild::request(const std::string& method, const json& params,
                                           std::chrono::duration<double> timeout) {
    auto deadline = deadlineAfter(timeout);
    std::int64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ || exited_) return std::nullopt;
        id = ++sequence_;
        pending_.insert(id);
    }
    bool written = writeLine(compactJSON(json{{"id", id}, {"method", method}, {"params", params}}) + "\n", deadline);
    std::unique_lock guard(mutex_);
    if (written) {
        condition_.wait_until(guard, deadline, [&] { return replies_.count(id) || stopped_ || exited_; });
    }
    pending_.erase(id);
    auto found = replies_.find(id);
    if (found == replies_.end()) return std::nullopt;
    json reply = std::move(found->second);
    replies_.erase(found);
    guard.unlock();
    if (reply.contains("error")) return std::nullopt;
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return std::nullopt;
    return std::move(*result);
}

bool JsonLineChild::notify(const std::string& method, const json& params, std::chrono::duration<double> timeout) {
    return writeLine(compactJSON(json{{"method", method}, {"params", params}}) + "\n", deadlineAfter(timeout));
}

void JsonLineChild::waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point time,
                              const std::function<bool()>& predicate) {
    condition_.wait_until(lock, time, [&] { return finishedLocked() || predicate(); });
}

void JsonLineChild::stop() {
    std::shared_ptr<ChildProcess> process;
    std::string directory;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ && !process_ && privateDirectory_.empty()) return;
        stopped_ = true;
        // A launch under way finishes the stop once its process exists.
        process = std::move(process_);
        directory = std::move(privateDirectory_);
        privateDirectory_.clear();
        condition_.notify_all();
    }
    if (!process) {
        if (!directory.empty()) removeFolder(directory);
        return;
    }
    // Closing the input first ends a write that waits for room, so the
    // handler it may hold up returns at once.
    process->closeStandardInput();
    process->detachCallbacks();
    std::function<void()> afterExit;
    if (!directory.empty()) afterExit = [directory] { removeFolder(directory); };
    process->terminateThenKill(kKillGrace, std::move(afterExit));
}

}  // namespace velmora
