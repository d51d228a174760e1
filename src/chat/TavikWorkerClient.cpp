#include "chat/TavikWorkerClient.hpp"

#include <algorithm>

#include "platform/Error.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraTavikLocal";
constexpr const char* kDisconnected = "Tavik disconnected. Open Tavik and try again.";
constexpr const char* kUnavailable = "Tavik is unavailable or taking too long. Open Tavik on your computer and try again.";
constexpr const char* kUpdate = "Update Tavik and try again.";
// How often the pieces collected so far are handed on while a reply is awaited.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

}  // namespace

TavikWorkerClient::TavikWorkerClient(Processes& processes, FileSystem& files)
    : process_(processes, files,
               JsonLineProcess::Handlers{[this](json& message, std::vector<json>&) { onLine(message); },
                                         [this] { overflowed_ = true; }, {}}) {}

void TavikWorkerClient::launch(const std::string& executable, EnvironmentMap environment) {
    JsonLineProcess::Options options;
    options.spec.executable = executable;
    options.spec.arguments = {"--velmora-worker"};
    options.spec.environment = std::move(environment);
    options.spec.pipeStandardInput = true;
    // Whatever the worker starts ends with it.
    options.spec.newProcessGroup = true;
    options.bufferLimit = kBufferLimit;
    // A worker that floods us is ended at once, whether or not a request waits.
    options.overflowStops = true;
    process_.launch(std::move(options));
}

TavikLine classifyTavikLine(json message) {
    TavikLine line;
    if (!message.is_object()) return line;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return line;
    line.id = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>()) : id->get<std::int64_t>();
    auto delta = message.find("delta");
    if (delta != message.end() && delta->is_string()) {
        line.kind = TavikLine::Kind::delta;
        line.delta = std::move(delta->get_ref<std::string&>());
    } else {
        line.kind = TavikLine::Kind::reply;
        line.reply = std::move(message);
    }
    return line;
}

void TavikWorkerClient::onLine(json& message) {
    TavikLine line = classifyTavikLine(std::move(message));
    // Lines for requests nobody waits for are not kept, so a worker cannot fill memory with them.
    if (line.kind == TavikLine::Kind::dropped || !pending_.count(line.id)) return;
    if (line.kind == TavikLine::Kind::delta) {
        std::size_t& taken = deltaBytes_[line.id];
        taken += line.delta.size();
        if (taken > kMaxDeltaBytesPerRequest) {
            // The waiting request ends now and stops the worker.
            overflowed_ = true;
            return;
        }
        deltas_[line.id].push_back(std::move(line.delta));
    } else {
        replies_[line.id] = std::move(line.reply);
    }
}

bool TavikWorkerClient::usable() {
    auto guard = process_.lock();
    return !process_.finishedLocked() && !overflowed_;
}

json TavikWorkerClient::request(const std::string& action, const std::optional<std::string>& prompt,
                                std::chrono::duration<double> timeout, const Progress& progress) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::int64_t id = 0;
    {
        auto guard = process_.lock();
        if (process_.finishedLocked() || overflowed_) throw Error(kDomain, 1, kDisconnected);
        id = ++sequence_;
        pending_.insert(id);
    }
    json message = {{"id", id}, {"action", action}};
    if (prompt) message["prompt"] = *prompt;
    bool written = process_.write(message, deadline);

    auto hand = [&](std::vector<std::string>& pieces, std::unique_lock<std::mutex>& guard) {
        if (pieces.empty()) return;
        std::vector<std::string> taken = std::move(pieces);
        pieces.clear();
        guard.unlock();
        if (progress) progress(taken);
        guard.lock();
    };
    auto guard = process_.lock();
    std::optional<json> reply;
    if (written) {
        while (true) {
            if (auto found = deltas_.find(id); found != deltas_.end()) hand(found->second, guard);
            if (replies_.count(id) || process_.finishedLocked() || overflowed_ || Clock::now() >= deadline) break;
            process_.waitUntil(guard, std::min(Clock::now() + kProgressInterval, deadline), [&] {
                auto found = deltas_.find(id);
                return replies_.count(id) || overflowed_ || (found != deltas_.end() && !found->second.empty());
            });
        }
    }
    pending_.erase(id);
    deltaBytes_.erase(id);
    if (auto found = replies_.find(id); found != replies_.end()) {
        reply = std::move(found->second);
        replies_.erase(found);
    }
    std::vector<std::string> leftover;
    if (auto found = deltas_.find(id); found != deltas_.end()) {
        leftover = std::move(found->second);
        deltas_.erase(found);
    }
    bool overflowed = overflowed_;
    // The worker is shared: a request that gave up (a status queried while a
    // long chat keeps the worker busy) leaves it to the requests still waiting
    // on it, and the last of them to give up ends it.
    bool othersWaiting = !pending_.empty();
    guard.unlock();
    if (progress && !leftover.empty()) progress(leftover);

    if (!written) throw Error(kDomain, 1, kDisconnected);
    // A reply that arrived before a flood still answers its request; the
    // flood itself already ended the worker.
    if (!reply) {
        if (overflowed || !othersWaiting) stop();
        throw Error(kDomain, 1, kUnavailable);
    }
    if (auto error = reply->find("error"); error != reply->end() && error->is_string()) {
        throw Error(kDomain, 1, error->get<std::string>());
    }
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_object()) throw Error(kDomain, 1, kUpdate);
    return std::move(*result);
}

}  // namespace velmora
