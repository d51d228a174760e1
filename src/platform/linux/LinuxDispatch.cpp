#include "platform/linux/LinuxDispatch.hpp"

#include <glib.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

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

// Names show in /proc/PID/task/*/comm and in debuggers (15 characters at most).
void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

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

// Delayed work of every serial and global queue: one thread, started when
// work is first delayed and ended once none has been pending for a while,
// which wakes only when the earliest entry falls due. An entry fires by
// posting its task to its queue; cancelled entries are dropped unfired.
class Timers {
public:
    static Timers& shared() {
        // Left to the end of the process: detached threads may still schedule.
        static Timers* timers = new Timers;
        return *timers;
    }

    // `owner` names the queue, for `forget`.
    void schedule(const void* owner, SteadyTime at, std::shared_ptr<WorkItem> item, Task fire) {
        // Destroyed after the lock is given back (declared before it).
        std::vector<Task> cancelled;
        std::unique_lock lock(mutex_);
        dropCancelled(cancelled);
        entries_.emplace(at, Entry{owner, std::move(item), std::move(fire)});
        if (!running_) {
            running_ = true;
            lock.unlock();
            std::thread([this] { loop(); }).detach();
            return;
        }
        // The thread sleeps until `sleepingUntil_`; it needs waking only when
        // the earliest entry is now another one.
        if (entries_.begin()->first != sleepingUntil_) wake_.notify_one();
    }

    // The queue has gone: its entries could only fire into nothing, and
    // must not keep the thread until they fall due.
    void forget(const void* owner) {
        std::vector<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->second.owner == owner) {
                    dropped.push_back(std::move(it->second.fire));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
            if (dropped.empty()) return;
        }
        wake_.notify_one();
    }

private:
    struct Entry {
        const void* owner;
        std::shared_ptr<WorkItem> item;
        Task fire;
    };

    static constexpr auto kLinger = std::chrono::seconds(5);

    // Moves the closures of cancelled entries into `dropped`: a closure's
    // destruction may release what schedules work, which must not happen
    // under the lock.
    void dropCancelled(std::vector<Task>& dropped) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.item->isCancelled()) {
                dropped.push_back(std::move(it->second.fire));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void loop() {
        nameThisThread("velmora-timers");
        std::unique_lock lock(mutex_);
        for (;;) {
            std::vector<Task> cancelled;
            dropCancelled(cancelled);
            if (!cancelled.empty()) {
                lock.unlock();
                cancelled.clear();
                lock.lock();
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            std::vector<Task> due;
            while (!entries_.empty() && entries_.begin()->first <= now) {
                due.push_back(std::move(entries_.begin()->second.fire));
                entries_.erase(entries_.begin());
            }
            if (!due.empty()) {
                lock.unlock();
                for (auto& fire : due) runGuarded("the timers", fire);
                due.clear();
                lock.lock();
                continue;
            }
            if (entries_.empty()) {
                sleepingUntil_ = SteadyTime::max();
                if (!wake_.wait_for(lock, kLinger, [&] { return !entries_.empty(); })) {
                    running_ = false;
                    return;
                }
                continue;
            }
            sleepingUntil_ = entries_.begin()->first;
            wake_.wait_until(lock, sleepingUntil_);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<SteadyTime, Entry> entries_;
    SteadyTime sleepingUntil_ = SteadyTime::max();
    bool running_ = false;
};

// The threads that run the global queue's tasks and the serial queues: a
// new one starts whenever no idle one is free (tasks may block for minutes),
// and one idle for a while ends, so an idle process keeps none. A serial
// queue has no thread of its own: while it has work, one job here runs its
// tasks in order.
class Workers {
public:
    static Workers& shared() {
        static Workers* workers = new Workers;
        return *workers;
    }

    void submit(Task job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        queued_.store(jobs_.size(), std::memory_order_release);
        if (idle_ >= static_cast<int>(jobs_.size())) {
            // A spinning worker takes the job without being woken.
            if (spinning_ < static_cast<int>(jobs_.size())) wake_.notify_one();
            return;
        }
        lock.unlock();
        std::thread([this] { work(); }).detach();
    }

private:
    // Long enough to carry a burst of requests, short enough that the threads
    // of a burst (and what their stacks hold) go soon after it.
    static constexpr auto kIdleRetirement = std::chrono::seconds(5);
    // A task often posts the next step of the same request (the relay's queue
    // to the global queue and back) just as it ends: waking a sleeping thread
    // costs tens of microseconds on a virtual machine, so the worker that has
    // just finished watches for the next job this long before it sleeps. One
    // worker at a time, so spinning never takes both cores of a small machine.
    static constexpr auto kSpin = std::chrono::microseconds(60);

    void work() {
        nameThisThread("velmora-worker");
        std::unique_lock lock(mutex_);
        bool justRan = false;
        for (;;) {
            if (!jobs_.empty()) {
                Task job = std::move(jobs_.front());
                jobs_.pop_front();
                queued_.store(jobs_.size(), std::memory_order_release);
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                justRan = true;
                continue;
            }
            ++idle_;
            if (justRan && spinning_ == 0) {
                justRan = false;
                ++spinning_;
                lock.unlock();
                spinWhileNoJob();
                lock.lock();
                --spinning_;
                if (!jobs_.empty()) {
                    --idle_;
                    continue;
                }
            }
            justRan = false;
            bool woke = wake_.wait_for(lock, kIdleRetirement, [&] { return !jobs_.empty(); });
            --idle_;
            if (!woke) return;
        }
    }

    // Yields rather than burns: on a busy machine the thread that will post
    // the next job gets the core first.
    void spinWhileNoJob() const {
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
            ::sched_yield();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> jobs_;
    std::atomic<std::size_t> queued_{0};
    int idle_ = 0;
    int spinning_ = 0;
};

}  // namespace

// The serial queues of one dispatch with work scheduled or running, so that
// quitting can wait for them as for the global queue.
class SerialActivity {
public:
    void began() {
        std::lock_guard lock(mutex_);
        ++busy_;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        if (--busy_ == 0) idle_.notify_all();
    }
    bool waitUntilIdle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [&] { return busy_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int busy_ = 0;
};

namespace {

class PooledSerialQueue final : public Queue {
public:
    explicit PooledSerialQueue(std::string label, std::shared_ptr<SerialActivity> activity = nullptr)
        : label_(std::move(label)) {
        state_->label = label_;
        state_->activity = std::move(activity);
    }

    ~PooledSerialQueue() override {
        Timers::shared().forget(state_.get());
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        // Dropped from one of its own tasks: the rest drains on its own.
        if (isCurrent()) return;
        state_->drained.wait(lock, [&] { return !state_->scheduled; });
    }

    const std::string& label() const override { return label_; }

    void async(Task task) override { post(state_, std::move(task)); }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        runAndWait(label_, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) override {
        auto item = std::make_shared<WorkItem>();
        std::weak_ptr<State> weak = state_;
        Timers::shared().schedule(state_.get(), deadlineAfter(seconds), item, [weak, item, task = std::move(task)]() mutable {
            if (auto state = weak.lock()) {
                post(state, [item, task = std::move(task)] {
                    if (!item->isCancelled()) task();
                });
            }
        });
        return item;
    }

    bool isCurrent() const override { return state_->runner.load() == std::this_thread::get_id(); }

private:
    struct State {
        std::string label;
        std::mutex mutex;
        std::condition_variable drained;
        std::deque<Task> ready;
        // A job on the workers runs (or is about to run) the ready tasks.
        bool scheduled = false;
        bool stopping = false;
        std::atomic<std::thread::id> runner{};
        // Told while a job is scheduled or runs.
        std::shared_ptr<SerialActivity> activity;
    };

    static void post(const std::shared_ptr<State>& state, Task task) {
        std::unique_lock lock(state->mutex);
        // Its own tasks may still queue work while the queue drains.
        if (state->stopping && state->runner.load() != std::this_thread::get_id()) {
            lock.unlock();
            task = nullptr;
            return;
        }
        state->ready.push_back(std::move(task));
        if (state->scheduled) return;
        state->scheduled = true;
        if (state->activity) state->activity->began();
        lock.unlock();
        Workers::shared().submit([state] { drain(state); });
    }

    // Tasks queued before the queue was dropped still run.
    static void drain(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        state->runner.store(std::this_thread::get_id());
        while (!state->ready.empty()) {
            Task task = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            runGuarded(state->label, task);
            task = nullptr;
            lock.lock();
        }
        state->runner.store(std::thread::id());
        state->scheduled = false;
        state->drained.notify_all();
        auto activity = state->activity;
        lock.unlock();
        if (activity) activity->ended();
    }

    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class GlobalQueue final : public Queue {
public:
    ~GlobalQueue() override {
        Timers::shared().forget(state_.get());
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
    }

    const std::string& label() const override { return label_; }

    void async(Task task) override { post(state_, std::move(task)); }

    void sync(Task task) override {
        runAndWait(label_, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) override {
        auto item = std::make_shared<WorkItem>();
        std::weak_ptr<State> weak = state_;
        Timers::shared().schedule(state_.get(), deadlineAfter(seconds), item, [weak, item, task = std::move(task)]() mutable {
            if (item->isCancelled()) return;
            if (auto state = weak.lock()) post(state, std::move(task));
        });
        return item;
    }

    bool isCurrent() const override { return false; }

    // Takes no more work, drops what is queued and waits for the running tasks.
    bool quit(std::chrono::milliseconds timeout) {
        std::deque<Task> dropped;
        Timers::shared().forget(state_.get());
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->ready);
        bool drained = state_->done.wait_for(lock, timeout, [&] { return state_->running == 0; });
        lock.unlock();
        dropped.clear();
        return drained;
    }

private:
    // Shared with the workers' jobs, which may outlive the queue object.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::deque<Task> ready;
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
        lock.unlock();
        // One job per task, so the tasks run side by side; a job whose task
        // was dropped by `quit` finds nothing to run.
        Workers::shared().submit([state] { runOne(state); });
    }

    static void runOne(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        if (state->ready.empty()) return;
        Task task = std::move(state->ready.front());
        state->ready.pop_front();
        ++state->running;
        lock.unlock();
        runGuarded("the global queue", task);
        task = nullptr;
        lock.lock();
        if (--state->running == 0) state->done.notify_all();
    }

    std::string label_ = "com.apple.root.user-initiated-qos";
    std::shared_ptr<State> state_ = std::make_shared<State>();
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
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        {
            // Held until the source is attached: `close` on the main thread
            // destroys every live source, and one destroyed before it is
            // attached is refused by GLib with a critical warning. The loop
            // may dispatch it at once; its destroy notification then waits
            // here (GLib calls it without the context's lock held).
            std::lock_guard lock(sources_->mutex);
            if (sources_->closed) {
                g_source_unref(source);
                return;
            }
            sources_->live.insert(source);
            auto* pending = new Pending(std::move(item), std::move(task), sources_, source);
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
        }
        g_source_unref(source);
    }

    std::string label_ = "com.apple.main-thread";
    std::shared_ptr<Sources> sources_ = std::make_shared<Sources>();
    GMainContext* context_;
    std::thread::id mainThread_;
};

}  // namespace

// Drops references on a thread of its own, one after the other. The thread
// is started when needed, ends once idle for a while, and owns the shared
// state, so the reaper object can go while a release is still under way.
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
        nameThisThread("velmora-reaper");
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
            // Idle for a while: the thread ends, and the next release starts another.
            if (!state->wake.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return !state->pending.empty() || state->stopping; })) {
                state->started = false;
                return;
            }
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<Queue> makeThreadSerialQueue(const std::string& label) {
    return std::make_shared<PooledSerialQueue>(label);
}

std::unique_ptr<Queue> makeGlobalQueue() { return std::make_unique<GlobalQueue>(); }

std::unique_ptr<Queue> makeMainLoopQueue(GMainContext* context, std::thread::id mainThread) {
    return std::make_unique<MainLoopQueue>(context, mainThread);
}

LinuxDispatch::LinuxDispatch()
    : main_(makeMainLoopQueue(g_main_context_default(), std::this_thread::get_id())),
      global_(makeGlobalQueue()),
      reaper_(std::make_unique<Reaper>()),
      serialActivity_(std::make_shared<SerialActivity>()) {}

LinuxDispatch::LinuxDispatch(std::unique_ptr<Queue> mainQueue)
    : main_(std::move(mainQueue)),
      global_(makeGlobalQueue()),
      reaper_(std::make_unique<Reaper>()),
      serialActivity_(std::make_shared<SerialActivity>()) {}

std::shared_ptr<Queue> LinuxDispatch::makeSerialQueue(const std::string& label) {
    return std::make_shared<PooledSerialQueue>(label, serialActivity_);
}

LinuxDispatch::~LinuxDispatch() = default;

void LinuxDispatch::release(std::shared_ptr<void> object) { reaper_->release(std::move(object)); }

void LinuxDispatch::closeMainQueue() {
    if (auto* mainLoop = dynamic_cast<MainLoopQueue*>(main_.get())) mainLoop->close();
}

bool LinuxDispatch::quit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    bool drained = static_cast<GlobalQueue&>(*global_).quit(timeout);
    drained = reaper_->drain(left()) && drained;
    // A serial queue's task (an update's check or unpack) uses the platform too.
    return serialActivity_->waitUntilIdle(left()) && drained;
}

}  // namespace velmora
