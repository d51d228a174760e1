// The run store on its own, with a clock of the test's making: what the
// engines' workers and stop rely on, which their fake tools cannot show.
#include <gtest/gtest.h>

#include "chat/ChatRunStore.hpp"
#include "support/ChatTestSupport.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::runIdentifier;

struct ChatRunStoreTest : ::testing::Test {
    ChatRunStore store{subscriptionChatRunRules("Store", "subscription:test", "Choose a model.")};
    std::chrono::steady_clock::time_point now{};

    ChatRunStore::Performed perform(const std::string& method, char tag, const std::string& prompt = "hi") {
        return store.perform(method, {{"runId", runIdentifier(tag)}, {"prompt", prompt}}, now);
    }
    json read(char tag) { return perform("read", tag).answer; }
};

TEST_F(ChatRunStoreTest, AWorkerPublishesOnlyWhileItsRunIsRunning) {
    auto started = perform("start", 'a', "prompt");
    ASSERT_EQ(started.created, runIdentifier('a'));
    EXPECT_FALSE(store.idle()) << "a start counts its worker";
    ASSERT_TRUE(store.pending(runIdentifier('a')));
    EXPECT_EQ(store.pending(runIdentifier('a'))->prompt, "prompt");

    EXPECT_TRUE(store.setModel(runIdentifier('a'), "m1"));
    EXPECT_TRUE(store.appendText(runIdentifier('a'), "Hello", 8));
    EXPECT_TRUE(store.appendText(runIdentifier('a'), ", world", 8)) << "a piece over the limit is dropped, not refused";
    EXPECT_EQ(read('a')["text"], "Hello");
    store.complete(runIdentifier('a'), "Hello, world", std::string("m2"));
    EXPECT_EQ(read('a'), (json{{"state", "completed"}, {"text", "Hello, world"}, {"error", ""}, {"model", "m2"},
                              {"source", "subscription:test"}, {"velmoraInferenceCredits", 0}}));

    // Once finished, nothing a late worker does changes the run.
    store.fail(runIdentifier('a'), "late");
    store.setText(runIdentifier('a'), "late");
    EXPECT_FALSE(store.appendText(runIdentifier('a'), "late", 100));
    EXPECT_FALSE(store.setModel(runIdentifier('a'), "late"));
    EXPECT_FALSE(store.attach(runIdentifier('a'), [] {}));
    EXPECT_FALSE(store.pending(runIdentifier('a')));
    EXPECT_EQ(read('a')["state"], "completed");
    EXPECT_EQ(read('a')["error"], "");
    store.workerFinished();
    EXPECT_TRUE(store.idle());
}

TEST_F(ChatRunStoreTest, StoppersAreHandedBackOnceAndFailStopsFirst) {
    int stopped = 0;
    perform("start", 'a');
    ASSERT_TRUE(store.attach(runIdentifier('a'), [&] { ++stopped; }));
    auto cancelled = perform("cancel", 'a');
    EXPECT_TRUE(cancelled.cancelledRunning);
    ASSERT_TRUE(cancelled.stopper);
    EXPECT_EQ(stopped, 0) << "the caller calls it, outside the store's lock";
    cancelled.stopper();
    EXPECT_FALSE(perform("cancel", 'a').stopper) << "handed back once";
    EXPECT_FALSE(perform("cancel", 'a').cancelledRunning);

    perform("start", 'b');
    ASSERT_TRUE(store.attach(runIdentifier('b'), [&] { ++stopped; }));
    store.fail(runIdentifier('b'), "It broke.");
    EXPECT_EQ(stopped, 2);
    EXPECT_EQ(read('b')["state"], "failed");
    EXPECT_EQ(read('b')["error"], "It broke.");

    perform("start", 'c');
    ASSERT_TRUE(store.attach(runIdentifier('c'), [&] { ++stopped; }));
    store.detach(runIdentifier('c'));
    auto query = store.registerStopper([&] { stopped += 10; });
    auto gone = store.registerStopper([&] { stopped += 100; });
    store.unregisterStopper(gone);
    auto stoppers = store.close();
    EXPECT_EQ(stoppers.size(), 1u) << "only the registered query's: c's was detached";
    for (auto& stopper : stoppers) stopper();
    EXPECT_EQ(stopped, 12);
    (void)query;

    EXPECT_EQ(errorMessage([&] { store.checkOpen(); }), "This computer connection has ended.");
    EXPECT_EQ(errorMessage([&] { store.registerStopper([] {}); }), "This computer connection has ended.");
    EXPECT_EQ(errorMessage([&] { read('c'); }), "This computer connection has ended.");
}

TEST_F(ChatRunStoreTest, EveryFinishedStateExpiresAfterItsLifetimeAndARunningRunNever) {
    perform("start", 'r');
    perform("start", 'c');
    perform("cancel", 'c');
    store.complete(runIdentifier('r'), "done");
    perform("start", 'f');
    store.fail(runIdentifier('f'), "no");
    perform("start", 'x');
    now += std::chrono::seconds(1199);
    for (char tag : {'r', 'c', 'f', 'x'}) EXPECT_EQ(errorMessage([&] { read(tag); }), "(no error)") << tag;
    now += std::chrono::seconds(1);
    for (char tag : {'r', 'c', 'f'}) {
        EXPECT_EQ(errorMessage([&] { read(tag); }), "This reply has expired. Send your message again.") << tag;
    }
    now += std::chrono::hours(24);
    EXPECT_EQ(read('x')["state"], "running");
}

TEST_F(ChatRunStoreTest, StoredRunsAreBoundedBesidesRunningOnes) {
    ChatRunRules rules = subscriptionChatRunRules("Store", "subscription:test", "Choose a model.");
    rules.maxStored = 3;
    ChatRunStore bounded(std::move(rules));
    for (char tag : {'a', 'b', 'c'}) {
        bounded.perform("start", {{"runId", runIdentifier(tag)}, {"prompt", "hi"}}, now);
        bounded.complete(runIdentifier(tag), "done");
    }
    EXPECT_EQ(errorMessage([&] { bounded.perform("start", {{"runId", runIdentifier('d')}, {"prompt", "hi"}}, now); }),
              "Your computer is busy. Wait for the current replies to finish.");
    now += std::chrono::seconds(1200);
    EXPECT_EQ(bounded.perform("start", {{"runId", runIdentifier('d')}, {"prompt", "hi"}}, now).answer["state"],
              "running");
}

}  // namespace
}  // namespace velmora
