#include "support/MainLoopThread.hpp"

#include <glib.h>

#include <future>

#include "platform/linux/LinuxDispatch.hpp"

namespace velmora::testing {

MainLoopThread::MainLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    // Wait until the loop runs by posting through the queue itself.
    auto queue = makeMainQueue();
    std::promise<void> running;
    queue->async([&running] { running.set_value(); });
    running.get_future().wait();
}

MainLoopThread::~MainLoopThread() {
    auto queue = makeMainQueue();
    queue->async([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::unique_ptr<Queue> MainLoopThread::makeMainQueue() const {
    return makeMainLoopQueue(context_, thread_.get_id());
}

void MainLoopThread::drain() const {
    auto queue = makeMainQueue();
    queue->sync([] {});
}

}  // namespace velmora::testing
