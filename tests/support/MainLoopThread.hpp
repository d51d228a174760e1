#pragma once

#include <memory>
#include <thread>

#include "platform/Dispatch.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace velmora::testing {

// A GLib main loop on a thread of its own that plays the main thread: the
// real main queue bound to it, as the application has on its main thread.
class MainLoopThread {
public:
    MainLoopThread();
    ~MainLoopThread();
    // A main queue whose tasks run on this thread.
    std::unique_ptr<Queue> makeMainQueue() const;
    // Runs everything queued so far on the loop, then returns.
    void drain() const;

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace velmora::testing
