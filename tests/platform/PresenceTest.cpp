#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/RunningTasks.hpp"
#include "platform/linux/GioPresence.hpp"
#include "support/PresenceStandIns.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::PresenceStandIns;

constexpr const char* kLogindInhibit = "inhibit sleep:idle|Velmora Zovovud|A task from your phone is running|block";
constexpr const char* kGnomeInhibit = "gnome-inhibit velmora-zovovud|12|A task from your phone is running";

struct PresenceTest : ::testing::Test {
    testing::TempDirectory folder;
};

TEST_F(PresenceTest, OneInhibitorIsHeldFromTheFirstTaskToTheLastAndNeverWhileIdle) {
    PresenceStandIns standIns(folder.path(), {});
    ASSERT_TRUE(standIns.ready()) << standIns.errors();
    auto inhibitor = makeLinuxSleepInhibitor(standIns.buses());
    auto tasks = RunningTasks::create(inhibitor.get());
    auto& logind = *standIns.logind;
    auto& session = *standIns.session;

    auto first = tasks->begin({"Codex", "Nova", "Build the page"}, [] {});
    ASSERT_TRUE(logind.waitForLine(kLogindInhibit)) << logind.output();
    ASSERT_TRUE(session.waitForLine(kGnomeInhibit)) << session.output();
    auto second = tasks->begin({"Claude Code", "Nova", "Check the tests"}, [] {});
    EXPECT_EQ(tasks->count(), 2u);
    first->end(RunningTasks::Outcome::completed);
    // The second still runs: nothing let go, nothing taken twice.
    second.reset();
    ASSERT_TRUE(logind.waitForLine("released")) << logind.output();
    ASSERT_TRUE(session.waitForLine("gnome-uninhibit 1")) << session.output();
    EXPECT_EQ(logind.count(kLogindInhibit), 1);
    EXPECT_EQ(session.count(kGnomeInhibit), 1);
    EXPECT_EQ(logind.count("released"), 1);
    EXPECT_EQ(tasks->count(), 0u);

    // Taken again for the next task, and let go again.
    auto third = tasks->begin({"Codex", "Nova", "Again"}, [] {});
    ASSERT_TRUE(logind.waitForLine(kLogindInhibit, 2)) << logind.output();
    third.reset();
    ASSERT_TRUE(logind.waitForLine("released", 2)) << logind.output();
    ASSERT_TRUE(session.waitForLine("gnome-uninhibit 2")) << session.output();
}

TEST_F(PresenceTest, ANoticeIsShownReplacedClosedAndItsStopHeard) {
    PresenceStandIns standIns(folder.path(), {.logind = false, .gnomeSession = false});
    ASSERT_TRUE(standIns.ready()) << standIns.errors();
    auto& service = *standIns.session;
    auto notifications = makeLinuxDesktopNotifications(standIns.buses());
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> heard;
    notifications->setActionHandler([&](std::uint64_t key, const std::string& action) {
        std::lock_guard guard(mutex);
        heard.emplace_back(key, action);
    });

    notifications->show(7, {"Running", "Nova in Codex", {{"stop", "Stop"}}, true});
    ASSERT_TRUE(service.waitForLine("notify 1|0|Running|Nova in Codex|stop,Stop|0")) << service.output();
    ::kill(service.child->pid(), SIGUSR1);
    ASSERT_TRUE(service.waitForLine("invoked 1"));
    ASSERT_TRUE(testing::waitUntil([&] {
        std::lock_guard guard(mutex);
        return !heard.empty();
    }));
    EXPECT_EQ(heard.front(), (std::pair<std::uint64_t, std::string>{7, "stop"}));

    // Replaced in place as the task moves on; the one still resident is closed at quit.
    notifications->show(7, {"Finished", "Nova in Codex", {}, false});
    ASSERT_TRUE(service.waitForLine("notify 1|1|Finished|Nova in Codex||-1")) << service.output();
    notifications->show(8, {"Running", "Nova in Claude Code", {{"stop", "Stop"}}, true});
    ASSERT_TRUE(PresenceStandIns::waitForLines(service, "notify 2|0|", 1)) << service.output();
    notifications->closeAll(std::chrono::seconds(30));
    EXPECT_TRUE(service.seen("close 2")) << service.output();
    EXPECT_FALSE(service.seen("close 1"));
}

TEST_F(PresenceTest, NothingFailsWithoutTheServices) {
    // Buses that are not there at all, then buses with nobody on them.
    PresenceBuses missing{"unix:path=" + folder.path() + "/no-system-bus", "unix:path=" + folder.path() + "/no-bus",
                          std::nullopt};
    PresenceStandIns empty(folder.path(), {.logind = false, .gnomeSession = false, .notifications = false});
    ASSERT_TRUE(empty.ready()) << empty.errors();
    for (const PresenceBuses& buses : {missing, empty.buses(), PresenceBuses{}}) {
        auto inhibitor = makeLinuxSleepInhibitor(buses);
        auto notifications = makeLinuxDesktopNotifications(buses);
        auto tasks = RunningTasks::create(inhibitor.get());
        auto task = tasks->begin({"Codex", "Nova", "Go"}, [] {});
        notifications->show(task->id(), {"Running", "Nova in Codex", {{"stop", "Stop"}}, true});
        task.reset();
        notifications->close(1);
        inhibitor->release();
        // Every call above has been carried out once this returns.
        notifications->closeAll(std::chrono::seconds(30));
        EXPECT_EQ(tasks->count(), 0u);
    }
}

TEST(RunningTasks, StopsATaskOnceAndTellsItsListenersInOrder) {
    auto tasks = RunningTasks::create(nullptr);
    std::vector<std::string> events;
    auto token = tasks->addListener(
        {[&](std::uint64_t id, const RunningTasks::Info& info) { events.push_back("start " + std::to_string(id) + " " + info.tool); },
         [&](std::uint64_t id, const RunningTasks::Info&, RunningTasks::Outcome outcome) {
             events.push_back("end " + std::to_string(id) + " " + std::to_string(static_cast<int>(outcome)));
         }});
    int stops = 0;
    auto task = tasks->begin({"Codex", "Nova", "Go"}, [&] { ++stops; });
    EXPECT_TRUE(tasks->stop(task->id()));
    EXPECT_TRUE(tasks->stop(task->id()));
    EXPECT_EQ(stops, 1);
    task->end(RunningTasks::Outcome::stoppedHere);
    task->end(RunningTasks::Outcome::failed);
    EXPECT_FALSE(tasks->stop(task->id()));
    tasks->removeListener(token);
    tasks->begin({"Claude Code", "Nova", "Go"}, [] {});
    EXPECT_EQ(events, (std::vector<std::string>{"start 1 Codex", "end 1 4"}));
}

}  // namespace
}  // namespace velmora
