#include "platform/linux/LinuxDispatch.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_set>

#include "platform/Error.hpp"

namespace velmora {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Tasks turn their failures into states or replies themselves; an exception
// that still escapes is reported instead of ending the process.
void runGuarded(const std::string& label, Task& task) {
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora-zovovud: a task on %s failed: %s\n", label.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "velmora-zovovud: a task on %s failed\n", label.c_str());
    }
}

SteadyTime deadlineAfter(double seconds) {
    if (seconds < 0) seconds = 0;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Runs a task on the queue and waits for it; exceptions are carried back.
// The posted task owns the work: a queue that has stopped destroys it unrun,
// which ends the wait with an error instead of leaving it for ever.
template <typename Post>
void runAndWait(const std::string& label, Post post, Task task) {
    auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
    auto done = packaged->get_future();
    post([packaged] { (*packaged)(); });
    packaged.reset();
    try {
        done.get();
    } catch (const std::future_error&) {
        throw Error("VelmoraDispatch", 1, "The work could not run because " + label + " has stopped.");
    }
}

class ThreadSerialQueue final : public Queue {
public:
    explicit ThreadSerialQueue(std::string label) : label_(std::move(label)) {
        thread_ = std::thread([state = state_, label = label_] { loop(state, label); });
        threadId_ = thread_.get_id();
    }

    ~ThreadSerialQueue() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        // Dropped from one of its own tasks: the thread finishes on its own.
        if (isCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    const std::string& label() const override { return label_; }

    void async(Task task) override {
        {
            std::lock_guard lock(state_->mutex);
            // Its own tasks may still queue work while the queue drains.
            if (state_->stopping && !isCurrent()) return;
            state_->ready.push_back(std::move(task));
        }
        state_->wake.notify_all();
    }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        runAndWait(label_, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) override {
        auto item = std::make_shared<WorkItem>();
        {
            std::lock_guard lock(state_->mutex);
            state_->timers.emplace(deadlineAfter(seconds), Timer{item, std::move(task)});
        }
        state_->wake.notify_all();
        return item;
    }

    bool isCurrent() const override { return std::this_thread::get_id() == threadId_; }

private:
    struct Timer {
        std::shared_ptr<WorkItem> item;
        Task task;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> ready;
        std::multimap<SteadyTime, Timer> timers;
        bool stopping = false;
    };

    // Tasks already queued run before the thread ends; pending timers are dropped.
    static void loop(std::shared_ptr<State> state, std::string label) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            while (!state->timers.empty() && state->timers.begin()->first <= now) {
                auto timer = std::move(state->timers.begin()->second);
                state->timers.erase(state->timers.begin());
                if (!timer.item->isCancelled()) state->ready.push_back(std::move(timer.task));
            }
            if (!state->ready.empty()) {
                Task task = std::move(state->ready.front());
                state->ready.pop_front();
                lock.unlock();
                runGuarded(label, task);
                task = nullptr;
                lock.lock();
                continue;
            }
            if (state->stopping) return;
            if (state->timers.empty()) {
                state->wake.wait(lock);
            } else {
                state->wake.wait_until(lock, state->timers.begin()->first);
            }
        }
    }

    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
    std::thread::id threadId_;
};

class GlobalQueue final : public Queue {
public:
    GlobalQueue() : timerQueue_(makeThreadSerialQueue("app.velmora.global-timers")) {}

    ~GlobalQueue() override {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }

    const std::string& label() const override { return label_; }

    void async(Task task) override { post(state_, std::move(task)); }

    void sync(Task task) override {
        runAndWait(label_, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) override {
        auto item = std::make_shared<WorkItem>();
        std::weak_ptr<State> weak = state_;
        timerQueue_->asyncAfter(seconds, [weak, item, task = std::move(task)]() mutable {
            if (item->isCancelled()) return;
            if (auto state = weak.lock()) post(state, std::move(task));
        });
        return item;
    }

    bool isCurrent() const override { return false; }

    // Takes no more work, drops what is queued and waits for the running tasks.
    bool quit(std::chrono::milliseconds timeout) {
        std::deque<Task> dropped;
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->ready);
        state_->wake.notify_all();
        bool drained = state_->done.wait_for(lock, timeout, [&] { return state_->running == 0; });
        lock.unlock();
        dropped.clear();
        return drained;
    }

private:
    // Shared with the workers, which outlive the queue object at shutdown.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<Task> ready;
        int idle = 0;
        int running = 0;
        bool stopping = false;
    };

    static void post(const std::shared_ptr<State>& state, Task task) {
        std::unique_lock lock(state->mutex);
        if (state->stopping) {
            // Destroyed outside the lock: a waiting `sync` learns it failed.
            lock.unlock();
            task = nullptr;
            return;
        }
        state->ready.push_back(std::move(task));
        if (state->idle >= static_cast<int>(state->ready.size())) {
            state->wake.notify_one();
            return;
        }
        std::thread([state] { work(state); }).detach();
    }

    static void work(std::shared_ptr<State> state) {
        // An idle worker retires after this long, so a burst of blocking
        // requests does not leave its threads behind.
        constexpr auto kIdleRetirement = std::chrono::seconds(20);
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (!state->ready.empty()) {
                Task task = std::move(state->ready.front());
                state->ready.pop_front();
                ++state->running;
                lock.unlock();
                runGuarded("the global queue", task);
                task = nullptr;
                lock.lock();
                if (--state->running == 0) state->done.notify_all();
                continue;
            }
            if (state->stopping) return;
            ++state->idle;
            bool woke = state->wake.wait_for(lock, kIdleRetirement,
                                             [&] { return !state->ready.empty() || state->stopping; });
            --state->idle;
            if (!woke) return;
        }
    }

    std::string label_ = "com.apple.root.user-initiated-qos";
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Queue> timerQueue_;
};

class MainLoopQueue final : public Queue {
public:
    MainLoopQueue(GMainContext* context, std::thread::id mainThread)
        : context_(g_main_context_ref(context)), mainThread_(mainThread) {}
    ~MainLoopQueue() override { g_main_context_unref(context_); }

    const std::string& label() const override { return label_; }

    void async(Task task) override { attach(g_idle_source_new(), std::make_shared<WorkItem>(), std::move(task)); }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        runAndWait(label_, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    // The main loop has ended for good: what is queued is dropped (a waiting
    // `sync` fails) and later work is refused. On the main thread.
    void close() {
        std::unordered_set<GSource*> pending;
        {
            std::lock_guard lock(sources_->mutex);
            sources_->closed = true;
            pending.swap(sources_->live);
            for (GSource* source : pending) g_source_ref(source);
        }
        for (GSource* source : pending) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) override {
        auto item = std::make_shared<WorkItem>();
        guint ms = seconds <= 0 ? 0 : static_cast<guint>(seconds * 1000.0 + 0.5);
        attach(g_timeout_source_new(ms), item, std::move(task));
        return item;
    }

    bool isCurrent() const override { return std::this_thread::get_id() == mainThread_; }

private:
    // The sources attached and not yet run or destroyed, so that closing can drop them.
    struct Sources {
        std::mutex mutex;
        std::unordered_set<GSource*> live;
        bool closed = false;
    };

    struct Pending {
        std::shared_ptr<WorkItem> item;
        Task task;
        std::shared_ptr<Sources> sources;
        GSource* source = nullptr;
        // GLib hands the source to the loop's thread under locks built on raw
        // futexes, which ThreadSanitizer cannot see. Storing this before the
        // source is attached and loading it before the task runs or is
        // destroyed states that hand-over in a form it understands.
        std::atomic<bool> published{false};

        Pending(std::shared_ptr<WorkItem> item, Task task, std::shared_ptr<Sources> sources, GSource* source)
            : item(std::move(item)), task(std::move(task)), sources(std::move(sources)), source(source) {
            published.store(true, std::memory_order_release);
        }
        static Pending* received(gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            (void)pending->published.load(std::memory_order_acquire);
            return pending;
        }
    };

    void attach(GSource* source, std::shared_ptr<WorkItem> item, Task task) {
        {
            std::lock_guard lock(sources_->mutex);
            if (sources_->closed) {
                g_source_unref(source);
                return;
            }
            sources_->live.insert(source);
        }
        auto* pending = new Pending(std::move(item), std::move(task), sources_, source);
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* p = Pending::received(data);
                if (!p->item->isCancelled()) runGuarded("the main queue", p->task);
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) {
                auto* p = Pending::received(data);
                {
                    std::lock_guard lock(p->sources->mutex);
                    p->sources->live.erase(p->source);
                }
                delete p;
            });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    std::string label_ = "com.apple.main-thread";
    std::shared_ptr<Sources> sources_ = std::make_shared<Sources>();
    GMainContext* context_;
    std::thread::id mainThread_;
};

}  // namespace

// Drops references on a thread of its own, one after the other. The thread
// is started on first use and owns the shared state, so the reaper object
// can go while a release is still under way.
class Reaper {
public:
    ~Reaper() {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }

    void release(std::shared_ptr<void> object) {
        std::unique_lock lock(state_->mutex);
        state_->pending.push_back(std::move(object));
        if (!state_->started) {
            state_->started = true;
            std::thread([state = state_] { loop(state); }).detach();
        }
        state_->wake.notify_all();
    }

    // Waits up to `timeout` for every release so far to finish.
    bool drain(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        return state_->idle.wait_for(lock, timeout, [&] { return state_->pending.empty() && !state_->busy; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::shared_ptr<void>> pending;
        bool busy = false;
        bool started = false;
        bool stopping = false;
    };

    static void loop(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (!state->pending.empty()) {
                auto object = std::move(state->pending.front());
                state->pending.pop_front();
                state->busy = true;
                lock.unlock();
                object.reset();
                lock.lock();
                state->busy = false;
                continue;
            }
            state->idle.notify_all();
            if (state->stopping) return;
            state->wake.wait(lock);
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<Queue> makeThreadSerialQueue(const std::string& label) {
    return std::make_shared<ThreadSerialQueue>(label);
}

std::unique_ptr<Queue> makeGlobalQueue() { return std::make_unique<GlobalQueue>(); }

std::unique_ptr<Queue> makeMainLoopQueue(GMainContext* context, std::thread::id mainThread) {
    return std::make_unique<MainLoopQueue>(context, mainThread);
}

LinuxDispatch::LinuxDispatch()
    : main_(makeMainLoopQueue(g_main_context_default(), std::this_thread::get_id())),
      global_(makeGlobalQueue()),
      reaper_(std::make_unique<Reaper>()) {}

LinuxDispatch::LinuxDispatch(std::unique_ptr<Queue> mainQueue)
    : main_(std::move(mainQueue)), global_(makeGlobalQueue()), reaper_(std::make_unique<Reaper>()) {}

LinuxDispatch::~LinuxDispatch() = default;

void LinuxDispatch::release(std::shared_ptr<void> object) { reaper_->release(std::move(object)); }

void LinuxDispatch::closeMainQueue() {
    if (auto* mainLoop = dynamic_cast<MainLoopQueue*>(main_.get())) mainLoop->close();
}

bool LinuxDispatch::quit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool drained = static_cast<GlobalQueue&>(*global_).quit(timeout);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return reaper_->drain(std::max(left, std::chrono::milliseconds(0))) && drained;
}

}  // namespace velmora
