#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velmora {

enum class NetworkEvent {
    // A link came up, a default route or a global address appeared, or the
    // connectivity manager reports the network connected: a connection that
    // failed may now succeed.
    networkMayBeBack,
    // The computer is about to sleep: connections will not survive it.
    willSleep,
    // The computer woke: connections from before the sleep cannot be trusted.
    didWake,
};

// Events from outside that say connections may work again or cannot be
// trusted any more. Handlers are called on a thread of the implementation's:
// they return at once (hop onto their owner's queue) and hold their owner
// weakly. This base never reports anything; implementations publish.
class NetworkEvents {
public:
    using Handler = std::function<void(NetworkEvent)>;

    NetworkEvents() = default;
    NetworkEvents(const NetworkEvents&) = delete;
    NetworkEvents& operator=(const NetworkEvents&) = delete;
    virtual ~NetworkEvents() { hub_->close(); }

    // Returns the subscription's number for `unsubscribe`. The first
    // subscription starts watching.
    std::uint64_t subscribe(Handler handler) {
        auto id = hub_->add(std::move(handler));
        startWatching();
        return id;
    }
    // After it returns the handler is never called again: a call in progress
    // (a handler only posts work) is waited for. Never from inside a handler.
    void unsubscribe(std::uint64_t id) { hub_->remove(id); }
    std::size_t subscriberCount() const { return hub_->count(); }

    // Events that never come: for tools and tests that watch nothing.
    static NetworkEvents& none() {
        static NetworkEvents nothing;
        return nothing;
    }

protected:
    // The subscribers, shared with a watcher that may outlive this object:
    // once closed, what it publishes goes nowhere.
    class Hub {
    public:
        std::uint64_t add(Handler handler) {
            std::lock_guard lock(mutex_);
            auto id = ++lastId_;
            if (!closed_) handlers_.emplace(id, std::move(handler));
            return id;
        }
        void remove(std::uint64_t id) {
            std::lock_guard lock(mutex_);
            handlers_.erase(id);
        }
        std::size_t count() const {
            std::lock_guard lock(mutex_);
            return handlers_.size();
        }
        void close() {
            std::lock_guard lock(mutex_);
            closed_ = true;
            handlers_.clear();
        }
        // Handlers run under the lock so that `remove` really ends them; they
        // only post work, so the lock is held for moments. Exceptions stay here.
        void publish(NetworkEvent event) {
            std::lock_guard lock(mutex_);
            for (auto& [id, handler] : handlers_) {
                try {
                    handler(event);
                } catch (...) {
                }
            }
        }

    private:
        mutable std::mutex mutex_;
        std::map<std::uint64_t, Handler> handlers_;
        std::uint64_t lastId_ = 0;
        bool closed_ = false;
    };

    virtual void startWatching() {}
    void publish(NetworkEvent event) { hub_->publish(event); }
    const std::shared_ptr<Hub>& hub() const { return hub_; }

private:
    std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
};

}  // namespace velmora
