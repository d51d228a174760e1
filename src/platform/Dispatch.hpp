#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

using Task = std::function<void()>;

// A unit of delayed work; cancelling it before it runs means it never runs.
class WorkItem {
public:
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

class Queue {
public:
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    virtual void async(Task task) = 0;
    // Runs the task and returns after it ran. On a serial queue, calling sync
    // from the queue's own thread runs the task inline. Throws Error (domain
    // "VelmoraDispatch") instead of waiting when the queue has stopped and
    // will never run the task.
    virtual void sync(Task task) = 0;
    virtual std::shared_ptr<WorkItem> asyncAfter(double seconds, Task task) = 0;
    virtual bool isCurrent() const = 0;
};

// The queues of the process: the main queue (the main thread's main loop),
// the global user-initiated queue, and serial queues made on demand.
//
// Lifetimes: the Platform outlives every queue and every task. A queue stops
// taking work and drains or drops what is queued before the objects its tasks
// use are destroyed; tasks and callbacks hold their owner weakly and do
// nothing once it is gone.
//
// Destroying a serial queue waits for the task it is running (and runs what
// is already queued), unless the last reference goes from one of its own
// tasks. The main thread therefore never drops the last reference to a
// serial queue, nor to an object that owns one (the relay, the device-request
// handler, a task bridge): it hands that reference to `release`, and stops
// the object first so that its running task ends promptly.
class Dispatch {
public:
    virtual ~Dispatch() = default;
    virtual Queue& main() = 0;
    virtual Queue& global() = 0;
    virtual std::shared_ptr<Queue> makeSerialQueue(const std::string& label) = 0;
    // Drops `object` on a background thread of the platform's, where its
    // destructor may wait for queues without holding up the caller. Objects
    // are released one after the other, in the order given.
    virtual void release(std::shared_ptr<void> object) { object.reset(); }
};

}  // namespace velmora
