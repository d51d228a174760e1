#include "remote/TextWebSocket.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {
namespace {

constexpr const char* kQueueLabel = "app.velmora.bar.websocket";
constexpr const char* kPeerClosed = "Connection closed";
constexpr const char* kOpenTimedOut = "The WebSocket connection timed out.";
constexpr const char* kPongLost = "The WebSocket connection stopped answering.";
constexpr const char* kPendingOverflow = "Too much text waited for the WebSocket connection to open.";
constexpr int kNormalClosure = 1000;

void cancel(std::shared_ptr<WorkItem>& item) {
    if (item) item->cancel();
    item.reset();
}

}  // namespace

// Where received text goes: straight from the connection's network thread
// to `onText`, without a hop through the queue. Set on the queue for the
// current connection and cleared when that connection ends or the socket
// stops; the lock is held through each call, so once it is cleared no text
// is delivered any more (and `onText` must not stop its own socket). Text
// that arrives before the queue has handled the open event waits for it, so
// `onOpen` still comes first.
struct TextRoute {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t id = 0;
    bool open = false;
    std::function<void(const std::string&)> onText;

    void set(std::uint64_t taskId, std::function<void(const std::string&)> handler) {
        {
            std::lock_guard lock(mutex);
            id = taskId;
            open = false;
            onText = std::move(handler);
        }
        changed.notify_all();
    }
    void opened(std::uint64_t taskId) {
        {
            std::lock_guard lock(mutex);
            if (id == taskId) open = true;
        }
        changed.notify_all();
    }
    void deliver(std::uint64_t taskId, const std::string& text) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return id != taskId || open; });
        if (id == taskId && onText) onText(text);
    }
};

// Everything but the queue and the route is touched on the queue only.
struct TextWebSocket::State : std::enable_shared_from_this<TextWebSocket::State> {
    WebSocketConnector* connector = nullptr;
    std::string url;
    Timing timing;
    Limits limits;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<TextRoute> route = std::make_shared<TextRoute>();

    std::shared_ptr<WebSocketConnection> task;
    std::uint64_t taskId = 0;
    std::uint64_t lastTaskId = 0;
    std::deque<std::string> pending;
    std::size_t pendingBytes = 0;
    std::shared_ptr<WorkItem> pingWorkItem;
    std::shared_ptr<WorkItem> pongWorkItem;
    std::shared_ptr<WorkItem> openWorkItem;
    bool isOpen = false;
    bool isStopping = false;
    bool didNotifyClose = false;
    bool invalidated = false;
    std::function<void()> onOpen;
    std::function<void(const std::string&)> onText;
    std::function<void(const std::string&)> onClose;

    bool isCurrent(std::uint64_t id) const { return task && taskId == id; }

    // Moves a network event onto the queue, for the connection it belongs to.
    template <typename Handler>
    static void hop(const std::weak_ptr<State>& weak, std::uint64_t id, Handler handler) {
        auto state = weak.lock();
        if (!state) return;
        state->queue->async([weak, id, handler = std::move(handler)]() mutable {
            auto state = weak.lock();
            if (state && state->isCurrent(id)) handler(*state);
        });
    }

    void start() {
        if (invalidated) return;
        isStopping = false;
        didNotifyClose = false;
        isOpen = false;
        dropTask();
        std::uint64_t id = ++lastTaskId;
        std::weak_ptr<State> weak = weak_from_this();
        WebSocketEvents events;
        events.onOpen = [weak, id] { hop(weak, id, [](State& s) { s.didOpen(); }); };
        route->set(id, onText);
        events.onMessage = [route = route, id](const std::string& data, bool binary) {
            // Binary frames count when they hold UTF-8 text.
            if (binary && !isValidUTF8(data)) return;
            route->deliver(id, data);
        };
        events.onPong = [weak, id] { hop(weak, id, [](State& s) { s.didReceivePong(); }); };
        events.onClose = [weak, id](const WebSocketClosure& closure) {
            std::string reason = closure.error;
            if (closure.closedByPeer) {
                reason = !closure.reason.empty() && isValidUTF8(closure.reason) ? closure.reason : kPeerClosed;
            }
            hop(weak, id, [reason](State& s) { s.notifyClose(reason); });
        };
        try {
            WebSocketRequest request{url, {}, limits.maxMessageBytes, limits.maxQueuedBytes, timing.closeWait};
            task = connector->connect(request, std::move(events));
        } catch (const Error& error) {
            task = nullptr;
            route->set(0, nullptr);
            // Reported like any failure to connect, after `start` returned.
            queue->async([weak, message = error.message] {
                if (auto s = weak.lock(); s && !s->isStopping && !s->didNotifyClose) {
                    s->didNotifyClose = true;
                    if (s->onClose) s->onClose(message);
                }
            });
            return;
        }
        taskId = id;
        openWorkItem = queue->asyncAfter(timing.openTimeout, [weak, id] {
            auto s = weak.lock();
            if (s && s->isCurrent(id) && !s->isOpen) s->notifyClose(kOpenTimedOut);
        });
    }

    void didOpen() {
        cancel(openWorkItem);
        isOpen = true;
        std::deque<std::string> queued;
        queued.swap(pending);
        pendingBytes = 0;
        for (const auto& text : queued) task->sendText(text);
        if (onOpen) onOpen();
        route->opened(taskId);
        schedulePing();
    }

    void send(std::string&& text) {
        if (isOpen && task) {
            task->sendText(text);
        } else if (!pending.empty() && pendingBytes + text.size() > limits.maxPendingBytes) {
            pending.clear();
            pendingBytes = 0;
            notifyClose(kPendingOverflow);
        } else {
            pendingBytes += text.size();
            pending.push_back(std::move(text));
        }
    }

    void schedulePing() {
        cancel(pingWorkItem);
        std::weak_ptr<State> weak = weak_from_this();
        std::uint64_t id = taskId;
        pingWorkItem = queue->asyncAfter(timing.pingInterval, [weak, id] {
            auto s = weak.lock();
            if (!s || !s->isCurrent(id) || !s->isOpen || s->isStopping) return;
            s->task->ping();
            s->pongWorkItem = s->queue->asyncAfter(s->timing.pongTimeout, [weak, id] {
                auto s = weak.lock();
                if (s && s->isCurrent(id)) s->notifyClose(kPongLost);
            });
        });
    }

    void didReceivePong() {
        if (!pongWorkItem) return;
        cancel(pongWorkItem);
        schedulePing();
    }

    void notifyClose(const std::string& reason) {
        if (isStopping || didNotifyClose) return;
        didNotifyClose = true;
        isOpen = false;
        cancelTimers();
        // A connection that timed out is still there: let it go now.
        dropTask();
        if (onClose) onClose(reason);
    }

    void stop(const std::string& reason) {
        isStopping = true;
        invalidated = true;
        cancelTimers();
        isOpen = false;
        pending.clear();
        pendingBytes = 0;
        if (auto closing = std::move(task)) {
            task = nullptr;
            closing->close(kNormalClosure, reason);
        }
        route->set(0, nullptr);
        onOpen = nullptr;
        onText = nullptr;
        onClose = nullptr;
    }

    void cancelTimers() {
        cancel(pingWorkItem);
        cancel(pongWorkItem);
        cancel(openWorkItem);
    }

    // Dropping a connection ends it without a close frame and waits for its thread.
    void dropTask() {
        route->set(0, nullptr);
        auto old = std::move(task);
        task = nullptr;
    }
};

TextWebSocket::TextWebSocket(Platform& platform, std::string url, Timing timing, Limits limits)
    : url_(std::move(url)), state_(std::make_shared<State>()) {
    state_->connector = &platform.webSockets;
    state_->url = url_;
    state_->timing = timing;
    state_->limits = limits;
    state_->queue = platform.dispatch.makeSerialQueue(kQueueLabel);
}

TextWebSocket::~TextWebSocket() { stop(""); }

void TextWebSocket::start() {
    auto state = state_;
    state->queue->sync([state, onOpen = onOpen, onText = onText, onClose = onClose] {
        if (state->invalidated) return;
        state->onOpen = onOpen;
        state->onText = onText;
        state->onClose = onClose;
        state->start();
    });
}

void TextWebSocket::send(std::string text) {
    std::weak_ptr<State> weak = state_;
    state_->queue->async([weak, text = std::move(text)]() mutable {
        if (auto state = weak.lock()) state->send(std::move(text));
    });
}

void TextWebSocket::stop(const std::string& reason) {
    auto state = state_;
    state->queue->sync([state, reason] { state->stop(reason); });
}

}  // namespace velmora
