#include "chat/JsonLineChild.hpp"

#include "platform/Error.hpp"
#include "platform/Json.hpp"

namespace velmora {

using nlohmann::json;

std::string compactJSON(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

JsonLineChild::JsonLineChild(Processes& processes, FileSystem& files, Handlers handlers)
    : processes_(processes), files_(files), handlers_(std::move(handlers)) {}

JsonLineChild::~JsonLineChild() { stop(); }

void JsonLineChild::launch(Launch launch) {
    {
        std::lock_guard guard(mutex_);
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
    std::lock_guard guard(mutex_);
    process_ = std::move(process);
}

void JsonLineChild::receive(const std::string& chunk) {
    std::vector<std::string> answers;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ || !framer_) return;
        bool withinLimit = framer_->append(chunk, [&](std::string_view line) { handleLine(line, answers); });
        if (!withinLimit && handlers_.overflow) handlers_.overflow();
        condition_.notify_all();
    }
    if (answers.empty()) return;
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        process = process_;
    }
    if (!process) return;
    std::lock_guard writing(writeLock_);
    for (const auto& answer : answers) process->write(answer);
}

void JsonLineChild::handleLine(std::string_view line, std::vector<std::string>& answers) {
    json message = untrustedJson(line);
    if (!message.is_object()) return;
    auto id = message.find("id");
    auto method = message.find("method");
    bool hasMethod = method != message.end() && method->is_string();
    if (id != message.end() && hasMethod) {
        json params = message.contains("params") ? message["params"] : json::object();
        json answer = handlers_.serverRequest ? handlers_.serverRequest(method->get<std::string>(), params)
                                              : json{{"error", {{"code", -32601}, {"message", "Method not found"}}}};
        answer["id"] = *id;
        answers.push_back(compactJSON(answer) + "\n");
        return;
    }
    if (id != message.end() && id->is_number_integer() && method == message.end()) {
        std::int64_t key = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>())
                                                    : id->get<std::int64_t>();
        // Replies nobody waits for are not kept, so a child cannot fill memory with them.
        if (pending_.count(key)) replies_[key] = std::move(message);
        return;
    }
    if (hasMethod) {
        auto params = message.find("params");
        if (params != message.end() && params->is_object() && handlers_.notification) {
            handlers_.notification(method->get<std::string>(), *params);
        }
    }
}

bool JsonLineChild::writeLine(const json& message) {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ || exited_) return false;
        process = process_;
    }
    if (!process) return false;
    std::lock_guard writing(writeLock_);
    return process->write(compactJSON(message) + "\n");
}

std::optional<json> JsonLineChild::request(const std::string& method, const json& params,
                                           std::chrono::duration<double> timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::int64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        if (stopped_ || exited_) return std::nullopt;
        id = ++sequence_;
        pending_.insert(id);
    }
    bool written = writeLine(json{{"id", id}, {"method", method}, {"params", params}});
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

bool JsonLineChild::notify(const std::string& method, const json& params) {
    return writeLine(json{{"method", method}, {"params", params}});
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
        process = std::move(process_);
        directory = std::move(privateDirectory_);
        privateDirectory_.clear();
        condition_.notify_all();
    }
    if (process) {
        process->terminate();
        process->closeStandardInput();
        // A child that ignores the polite request is killed; its output is
        // already ignored, so only its end is waited for.
        if (!process->waitForExit(std::chrono::seconds(2))) {
            process->forceTerminate();
            process->waitForExit(std::chrono::seconds(2));
        }
    }
    if (!directory.empty()) files_.removeRecursively(directory);
}

}  // namespace velmora
