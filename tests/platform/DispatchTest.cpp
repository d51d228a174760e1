#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/FakePlatform.hpp"
#include "platform/Error.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "support/MainLoopThread.hpp"
#include "support/ResourceCounts.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

// A gate that blocked tasks wait on until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
    auto queue = makeThreadSerialQueue("app.velmora.test");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i) {
        queue->async([&, i] {
            if (++running != 1) overlapped = true;
            EXPECT_TRUE(queue->isCurrent());
            order.push_back(i);
            // Gives a second runner, if there were one, the time to show.
            std::this_thread::yield();
            --running;
        });
        if (i % 10 == 0) queue->sync([] {});
    }
    queue->sync([] {});
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(queue->label(), "app.velmora.test");
}

// A queue holds a thread only while it has work: queues that are idle keep
// none, however many there are.
TEST(SerialQueue, HoldsNoThreadWhileIdle) {
    const int before = testing::threadCount();
    std::vector<std::shared_ptr<Queue>> queues;
    for (int i = 0; i < 8; ++i) {
        queues.push_back(makeThreadSerialQueue("app.velmora.test"));
        queues.back()->sync([] {});
        queues.back()->asyncAfter(0.01, [] {});
    }
    EXPECT_TRUE(testing::waitUntil([&] { return testing::threadCount() <= before; }, 60))
        << testing::threadCount() << " threads, " << before << " before";
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInline) {
    auto queue = makeThreadSerialQueue("app.velmora.test");
    bool ran = false;
    queue->sync([&] { queue->sync([&] { ran = true; }); });
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, DelayedWorkRunsLaterAndCancelledWorkNever) {
    auto queue = makeThreadSerialQueue("app.velmora.test");
    std::promise<void> fired;
    std::atomic<bool> cancelledRan{false};
    auto cancelled = queue->asyncAfter(0.05, [&] { cancelledRan = true; });
    cancelled->cancel();
    queue->asyncAfter(0.1, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    queue->sync([] {});
    EXPECT_FALSE(cancelledRan);
}

TEST(GlobalQueue, BlockedTasksDoNotStarveNewOnes) {
    auto global = makeGlobalQueue();
    // Shared with the tasks: the global queue's workers finish them after
    // the test has returned.
    auto gate = std::make_shared<Gate>();
    auto blocked = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 12; ++i) {
        global->async([gate, blocked] {
            ++*blocked;
            gate->wait();
        });
    }
    auto done = std::make_shared<std::promise<void>>();
    global->async([done] { done->set_value(); });
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(testing::waitUntil([&] { return *blocked == 12; }));
    gate->release();
}

// A request's steps hop between queues, each posted as the step before ends
// (the moment a worker that has just finished looks for the next job
// before it sleeps): no step may be left queued with nobody to run it.
TEST(GlobalQueue, StepsHandedBetweenQueuesAreNeverLeftWaiting) {
    auto global = makeGlobalQueue();
    std::vector<std::shared_ptr<Queue>> serial{makeThreadSerialQueue("app.velmora.test.a"),
                                               makeThreadSerialQueue("app.velmora.test.b")};
    constexpr int kChains = 6;
    constexpr int kSteps = 3000;
    struct Chain {
        std::atomic<int> steps{0};
        std::promise<void> done;
    };
    std::vector<std::unique_ptr<Chain>> chains;
    for (int i = 0; i < kChains; ++i) chains.push_back(std::make_unique<Chain>());
    std::function<void(Chain&, int)> step = [&](Chain& chain, int at) {
        if (++chain.steps == kSteps) {
            chain.done.set_value();
            return;
        }
        Queue& next = at % 3 == 2 ? *global : *serial[at % 2];
        next.async([&, at] { step(chain, at + 1); });
    };
    std::vector<std::thread> starters;
    for (int i = 0; i < kChains; ++i) {
        starters.emplace_back([&, i] { serial[i % 2]->async([&, i] { step(*chains[i], i); }); });
    }
    for (auto& starter : starters) starter.join();
    for (int i = 0; i < kChains; ++i) {
        ASSERT_EQ(chains[i]->done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready)
            << "chain " << i << " stopped after " << chains[i]->steps << " steps";
    }
    for (auto& queue : serial) queue->sync([] {});
}

TEST(MainQueue, RunsOnTheLoopThreadAndSyncFromItIsInline) {
    testing::MainLoopThread loop;
    auto main = loop.makeMainQueue();
    std::thread::id loopThread;
    main->sync([&] { loopThread = std::this_thread::get_id(); });
    EXPECT_NE(loopThread, std::this_thread::get_id());
    EXPECT_FALSE(main->isCurrent());

    std::vector<int> order;
    main->sync([&] {
        EXPECT_TRUE(main->isCurrent());
        main->async([&] { order.push_back(2); });
        main->sync([&] { order.push_back(1); });
    });
    loop.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    std::promise<std::thread::id> later;
    auto cancelled = main->asyncAfter(0.01, [] { ADD_FAILURE() << "cancelled work ran"; });
    cancelled->cancel();
    main->asyncAfter(0.05, [&] { later.set_value(std::this_thread::get_id()); });
    auto future = later.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), loopThread);
}

// The application quits while a worker waits for the main thread: the wait
// ends with an error instead of holding the worker (and the quit) for ever.
TEST(Dispatch, WaitingOnAQueueThatStoppedFailsInsteadOfHanging) {
    testing::MainLoopThread loop;
    LinuxDispatch dispatch(loop.makeMainQueue());
    auto gate = std::make_shared<Gate>();
    auto mainBusy = std::make_shared<std::promise<void>>();
    dispatch.main().async([gate, mainBusy] {
        mainBusy->set_value();
        gate->wait();
    });
    mainBusy->get_future().wait();

    auto outcome = std::async(std::launch::async, [&] {
        try {
            dispatch.main().sync([] { ADD_FAILURE() << "ran after the quit"; });
            return std::string("ran");
        } catch (const Error& error) {
            return error.domain;
        }
    });
    // Queued behind the busy task and dropped by the closing, or refused
    // after it: either way the wait ends with an error.
    dispatch.closeMainQueue();
    EXPECT_TRUE(dispatch.quit(std::chrono::seconds(20)));
    EXPECT_EQ(outcome.get(), "VelmoraDispatch");
    EXPECT_THROW(dispatch.global().sync([] {}), Error);
    EXPECT_THROW(dispatch.main().sync([] {}), Error);
    gate->release();
}

// An object whose destructor waits (for the task its queue runs) is
// dropped on the reaper: the caller goes on at once, and the quit waits for
// the release up to its deadline.
TEST(Dispatch, ReleaseDropsTheLastReferenceOnABackgroundThread) {
    testing::MainLoopThread loop;
    LinuxDispatch dispatch(loop.makeMainQueue());
    auto gate = std::make_shared<Gate>();
    auto destroyedOn = std::make_shared<std::promise<std::thread::id>>();
    struct Waiting {
        Waiting(std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<std::thread::id>> destroyedOn)
            : gate(std::move(gate)), destroyedOn(std::move(destroyedOn)) {}
        std::shared_ptr<Gate> gate;
        std::shared_ptr<std::promise<std::thread::id>> destroyedOn;
        ~Waiting() {
            gate->wait();
            destroyedOn->set_value(std::this_thread::get_id());
        }
    };
    dispatch.release(std::make_shared<Waiting>(gate, destroyedOn));
    EXPECT_FALSE(dispatch.quit(std::chrono::milliseconds(50)));
    gate->release();
    auto future = destroyedOn->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_TRUE(dispatch.quit(std::chrono::seconds(20)));
}

// The hand-run queues other tests rely on: delayed work fires when it is
// due, not by the length of its delay, and firing moves the fake clock.
TEST(ManualDispatch, FiresDelayedWorkInTheOrderItFallsDueAndMovesTheClock) {
    testing::ManualDispatch dispatch;
    testing::FakeClock clock;
    dispatch.attachClock(clock);
    const auto start = clock.monotonicNow();
    auto& main = dispatch.mainQueue();
    std::vector<std::pair<std::string, double>> fired;
    auto record = [&](const std::string& name) {
        double seconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
        fired.emplace_back(name, std::round(seconds * 1000) / 1000);
    };
    main.asyncAfter(30, [&] { record("30 s, first"); });
    main.asyncAfter(20, [&] {
        record("20 s");
        // Due 40 s after the start: after both of the 30-second ones.
        main.asyncAfter(20, [&] { record("20 s after the 20 s"); });
    });
    main.asyncAfter(5, [&] { record("cancelled"); })->cancel();
    auto serial = std::dynamic_pointer_cast<testing::ManualQueue>(dispatch.makeSerialQueue("app.velmora.test"));
    serial->asyncAfter(25, [&] { record("25 s on another queue"); });
    main.asyncAfter(30, [&] { record("30 s, second"); });
    while (main.fireNextDelayed()) {
    }
    ASSERT_TRUE(serial->fireNextDelayed());
    using Fired = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(fired, (Fired{{"20 s", 20}, {"30 s, first", 30}, {"30 s, second", 30}, {"20 s after the 20 s", 40},
                            {"25 s on another queue", 40}}));
}

}  // namespace
}  // namespace velmora
