#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "platform/Dispatch.hpp"

typedef struct _GMainContext GMainContext;

namespace velmora {

// A serial queue: its tasks run one at a time, in order, on the process's
// shared worker threads (a task that blocks for minutes holds up only its
// own queue). It holds no thread while it has no work.
std::shared_ptr<Queue> makeThreadSerialQueue(const std::string& label);

// The global user-initiated queue, on the same shared workers: a new thread
// starts whenever no idle one is free (tasks may block for minutes) and
// threads that stayed idle for a while retire. Delayed work of both kinds of
// queue waits on one timer thread, which ends when none is pending.
std::unique_ptr<Queue> makeGlobalQueue();

// The main queue: tasks run on the thread that iterates `context` (the
// default context on the main thread in the application).
std::unique_ptr<Queue> makeMainLoopQueue(GMainContext* context, std::thread::id mainThread);

class Reaper;
class SerialActivity;

class LinuxDispatch final : public Dispatch {
public:
    // Uses GLib's default main context, iterated by the calling (main) thread.
    LinuxDispatch();
    // Uses the given main queue (tests run a main loop on a thread of theirs).
    explicit LinuxDispatch(std::unique_ptr<Queue> mainQueue);
    ~LinuxDispatch() override;
    Queue& main() override { return *main_; }
    Queue& global() override { return *global_; }
    std::shared_ptr<Queue> makeSerialQueue(const std::string& label) override;
    // On a thread of its own; at quit, abandoned if it is still busy.
    void release(std::shared_ptr<void> object) override;
    // The main loop has ended for good: the main queue drops what is queued
    // and takes no more work, so a thread waiting on it with `sync` fails
    // instead of waiting for ever. On the main thread.
    void closeMainQueue();
    // The application quits: the global queue takes no more work, drops what
    // is queued (a waiting `sync` fails) and this waits up to `timeout` for
    // its running tasks, the releases under way and the work of the serial
    // queues made here; false when some still run, so the platform they use
    // must not go away.
    bool quit(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<Queue> main_;
    std::unique_ptr<Queue> global_;
    std::unique_ptr<Reaper> reaper_;
    std::shared_ptr<SerialActivity> serialActivity_;
};

}  // namespace velmora
