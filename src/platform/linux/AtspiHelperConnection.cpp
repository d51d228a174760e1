#include "platform/linux/AtspiHelperConnection.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

std::shared_ptr<AtspiHelperConnection> AtspiHelperConnection::start(Processes& processes,
                                                                     const std::string& helperPath) {
    std::shared_ptr<AtspiHelperConnection> connection(new AtspiHelperConnection());
    ProcessSpec spec;
    spec.executable = helperPath;
    spec.pipeStandardInput = true;
    // Killing the group ends whatever the helper may have started as well.
    spec.newProcessGroup = true;
    std::weak_ptr<State> weak = connection->state_;
    ProcessCallbacks callbacks;
    callbacks.onOutput = [weak](const std::string& chunk, OutputStream stream) {
        // What the helper (or libatspi in it) says on standard error is nobody's business.
        if (stream != OutputStream::standardOutput) return;
        if (auto state = weak.lock()) receive(*state, chunk);
    };
    callbacks.onExit = [weak](const ExitStatus&) {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    };
    connection->process_ = processes.launch(spec, std::move(callbacks));
    return connection;
}

AtspiHelperConnection::~AtspiHelperConnection() { stop(); }

void AtspiHelperConnection::receive(State& state, const std::string& chunk) {
    std::lock_guard lock(state.mutex);
    state.buffer.append(chunk, [&](std::string_view line) {
        auto reply = parseAtspiReply(line);
        if (!reply) return;
        // Only answers somebody waits for are kept: the rest came too late.
        auto waiting = state.waiting.find(reply->id);
        if (waiting == state.waiting.end() || waiting->second) return;
        waiting->second = std::move(reply->result);
        state.changed.notify_all();
    });
}

std::optional<nlohmann::json> AtspiHelperConnection::call(AtspiRequest request, Clock::time_point deadline) {
    std::string lines;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->ended) return std::nullopt;
        request.id = state_->nextId++;
        // Released elements travel first, in lines of bounded length.
        for (std::size_t start = 0; start < state_->released.size(); start += kAtspiMaximumReleased) {
            AtspiRequest release;
            release.operation = AtspiOperation::release;
            auto end = std::min(state_->released.size(), start + kAtspiMaximumReleased);
            release.elements.assign(state_->released.begin() + static_cast<std::ptrdiff_t>(start),
                                    state_->released.begin() + static_cast<std::ptrdiff_t>(end));
            lines += atspiRequestLine(release);
        }
        state_->released.clear();
        lines += atspiRequestLine(request);
        state_->waiting.emplace(request.id, std::nullopt);
        if (!state_->changed.wait_until(lock, deadline, [&] { return !state_->writing || state_->ended; }) ||
            state_->ended) {
            state_->waiting.erase(request.id);
            lock.unlock();
            end();
            return std::nullopt;
        }
        state_->writing = true;
    }
    bool written = process_->write(lines, deadline);
    std::unique_lock lock(state_->mutex);
    state_->writing = false;
    state_->changed.notify_all();
    if (written) {
        state_->changed.wait_until(lock, deadline, [&] { return state_->ended || state_->waiting[request.id]; });
    }
    auto answer = std::move(state_->waiting[request.id]);
    state_->waiting.erase(request.id);
    if (answer) return answer;
    lock.unlock();
    // Missed its deadline, or its input is closed: hung or gone either way.
    end();
    return std::nullopt;
}

void AtspiHelperConnection::release(std::uint64_t element) {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) state_->released.push_back(element);
}

bool AtspiHelperConnection::isAlive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

void AtspiHelperConnection::stop() { end(); }

void AtspiHelperConnection::end() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        state_->released.clear();
        state_->changed.notify_all();
    }
    // Nothing happens to a helper that was reaped already.
    if (process_) {
        process_->forceTerminate();
        process_->closeStandardInput();
    }
}

}  // namespace velmora
