#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/Error.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::secondsSince;

ChildProcess::Deadline inSeconds(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Runs `action` on a thread of its own and waits for it; when it is still
// running after `limit` seconds, `unblock` is called so the test can end, and
// the time-out is reported.
template <typename Result>
std::optional<Result> within(double limit, std::function<Result()> action, std::function<void()> unblock) {
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(action));
    auto future = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (future.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready) return future.get();
    unblock();
    future.wait();
    return std::nullopt;
}

struct Collected {
    std::mutex mutex;
    std::string out, err;
    std::vector<std::string> order;  // "out", "err", "exit"
    ProcessCallbacks callbacks() {
        return {[this](const std::string& chunk, OutputStream stream) {
                    std::lock_guard lock(mutex);
                    (stream == OutputStream::standardOutput ? out : err) += chunk;
                    order.push_back(stream == OutputStream::standardOutput ? "out" : "err");
                },
                [this](const ExitStatus&) {
                    std::lock_guard lock(mutex);
                    order.push_back("exit");
                }};
    }
};

TEST(Processes, PassesArgumentsEnvironmentAndFolderAndKeepsStreamsApart) {
    testing::TempDirectory folder;
    LinuxProcesses processes;
    Collected collected;
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "printf '%s|%s|%s' \"$1\" \"$VELMORA_X\" \"$(pwd)\"; echo oops >&2; exit 7", "sh", "a b'c"};
    spec.environment = EnvironmentMap{{"VELMORA_X", "value"}, {"PATH", "/usr/bin:/bin"}};
    spec.workingDirectory = folder.path();
    auto child = processes.launch(spec, collected.callbacks());
    auto status = child->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
    EXPECT_FALSE(status->signaled);
    EXPECT_EQ(collected.out, "a b'c|value|" + folder.path());
    EXPECT_EQ(collected.err, "oops\n");
    EXPECT_EQ(collected.order.back(), "exit");
    EXPECT_FALSE(child->isRunning());
}

TEST(Processes, StandardInputIsPipedAndClosable) {
    LinuxProcesses processes;
    Collected collected;
    ProcessSpec spec;
    spec.executable = "cat";
    spec.pipeStandardInput = true;
    auto child = processes.launch(spec, collected.callbacks());
    EXPECT_TRUE(child->write("line one\n", inSeconds(20)));
    EXPECT_TRUE(child->write("line two\n", inSeconds(20)));
    child->closeStandardInput();
    ASSERT_TRUE(child->waitForExit(std::chrono::seconds(20)));
    EXPECT_EQ(collected.out, "line one\nline two\n");
    EXPECT_FALSE(child->write("late", inSeconds(20)));
}

TEST(Processes, TerminateAndForceTerminateReportTheSignal) {
    LinuxProcesses processes;
    struct Case {
        const char* script;
        bool force;
        int signal;
    } cases[] = {{"exec sleep 60", false, SIGTERM}, {"trap '' TERM; while :; do sleep 1; done", true, SIGKILL}};
    for (const auto& c : cases) {
        ProcessSpec spec;
        spec.executable = "/bin/sh";
        spec.arguments = {"-c", c.script};
        spec.newProcessGroup = true;
        auto child = processes.launch(spec, {});
        EXPECT_TRUE(child->isRunning());
        if (c.force) {
            child->forceTerminate();
        } else {
            child->terminate();
        }
        auto status = child->waitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(status) << c.script;
        EXPECT_TRUE(status->signaled);
        EXPECT_EQ(status->signal, c.signal);
        EXPECT_EQ(status->terminationStatus(), c.signal);
    }
}

TEST(Processes, ChildSeesOnlyTheStandardDescriptors) {
    // A descriptor of ours without close-on-exec must not leak into the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    LinuxProcesses processes;
    Collected collected;
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "ls /proc/self/fd"};
    auto child = processes.launch(spec, collected.callbacks());
    ASSERT_TRUE(child->waitForExit(std::chrono::seconds(20)));
    ::close(leaky);
    // 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_EQ(collected.out, "0\n1\n2\n3\n");
}

TEST(Processes, MissingExecutableThrows) {
    LinuxProcesses processes;
    ProcessSpec spec;
    spec.executable = "/nonexistent/tool";
    EXPECT_THROW(processes.launch(spec, {}), Error);
}

TEST(Processes, DroppingTheHandleStopsCallbacksAndStillReaps) {
    testing::TempDirectory folder;
    LinuxProcesses processes;
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::string gate = folder.path() + "/gate";
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    // It writes and ends only once the handle is gone.
    spec.arguments = {"-c", "while [ ! -f " + gate + " ]; do sleep 0.05; done; echo late"};
    pid_t pid;
    {
        auto child = processes.launch(spec, {[calls](const std::string&, OutputStream) { ++*calls; },
                                             [calls](const ExitStatus&) { ++*calls; }});
        pid = child->pid();
    }
    testing::writeFile(gate, "");
    // The reader reaps the child: the pid disappears instead of staying a
    // zombie (which processGone would count as gone).
    EXPECT_TRUE(testing::waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
    EXPECT_EQ(*calls, 0);
}

TEST(Processes, AWriteToAChildThatStopsReadingEndsAtItsDeadlineOrWhenInputCloses) {
    LinuxProcesses processes;
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "exec sleep 60"};
    spec.pipeStandardInput = true;
    auto child = processes.launch(spec, {});
    // Larger than any pipe buffer: the write waits for room that never comes.
    const std::string large(1 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    auto written = within<bool>(20, [&] { return child->write(large, inSeconds(0.5)); }, [&] { child->forceTerminate(); });
    ASSERT_TRUE(written) << "the write outlived its deadline";
    EXPECT_FALSE(*written);
    EXPECT_GE(secondsSince(start), 0.5);

    // The pipe is full now: a write with a distant deadline waits until the input is closed.
    auto writer = std::async(std::launch::async, [&] { return child->write(large, inSeconds(600)); });
    child->closeStandardInput();
    if (writer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        child->forceTerminate();
        FAIL() << "closing the input left the write waiting";
    }
    EXPECT_FALSE(writer.get());
    child->forceTerminate();
    ASSERT_TRUE(child->waitForExit(std::chrono::seconds(20)));
}

TEST(Processes, TerminateThenKillReturnsAtOnceAndEndsTheWholeGroup) {
    testing::TempDirectory folder;
    LinuxProcesses processes;
    std::string pidFile = folder.path() + "/grandchild.pid";
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    // Leader and grandchild both ignore SIGTERM: only the kill ends them.
    spec.arguments = {"-c", "trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > " + pidFile +
                                "; while :; do sleep 1; done' & while :; do sleep 1; done"};
    spec.newProcessGroup = true;
    auto child = processes.launch(spec, {});
    ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(pidFile) && !testing::readFile(pidFile).empty(); }));
    pid_t grandchild = std::stoi(testing::readFile(pidFile));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto start = std::chrono::steady_clock::now();
    // A grace long enough that returning well within it tells "at once"
    // from "after the grace" on a loaded machine.
    const auto grace = std::chrono::seconds(4);
    child->terminateThenKill(grace, [ran] { *ran = true; });
    EXPECT_LT(secondsSince(start), 2.0) << "it waited for the process";
    auto status = child->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(grandchild); }));
    EXPECT_TRUE(testing::waitUntil([&] { return ran->load(); }));
}

TEST(Processes, QuitEndsChildrenButLeavesSurvivorsToFinish) {
    testing::TempDirectory folder;
    LinuxProcesses processes;
    auto launch = [&](const std::string& script, bool survives, Collected* collected = nullptr) {
        ProcessSpec spec;
        spec.executable = "/bin/sh";
        spec.arguments = {"-c", script};
        spec.newProcessGroup = true;
        spec.survivesQuit = survives;
        return processes.launch(spec, collected ? collected->callbacks() : ProcessCallbacks{});
    };
    // A survivor's output reaches us once it has ended.
    Collected early;
    auto quick = launch("echo early; echo err >&2", true, &early);
    auto quickStatus = quick->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(quickStatus);
    EXPECT_EQ(quickStatus->code, 0);
    EXPECT_EQ(early.out, "early\n");
    EXPECT_EQ(early.err, "err\n");

    std::string gate = folder.path() + "/gate";
    std::string done = folder.path() + "/done";
    auto stubborn = launch("trap '' TERM; while :; do sleep 1; done", false);
    auto polite = launch("exec sleep 60", false);
    auto survivor = launch("while [ ! -f " + gate + " ]; do sleep 0.05; done; echo written after quit; touch " + done, true);

    auto start = std::chrono::steady_clock::now();
    processes.quit(std::chrono::milliseconds(500));
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_FALSE(stubborn->isRunning());
    EXPECT_FALSE(polite->isRunning());
    EXPECT_TRUE(survivor->isRunning());
    // Its waiters are let go at once; nothing we ask ends it any more.
    EXPECT_FALSE(survivor->waitForExit(std::chrono::seconds(20)));
    survivor->terminate();
    testing::writeFile(gate, "");
    EXPECT_TRUE(testing::waitUntil([&] { return testing::fileExists(done); })) << "the survivor did not finish";
    EXPECT_THROW(launch("true", false), Error);
}

// What a stop asks to run once its child is gone (here: removing the folder
// the child worked in, slowly) has run when quitting returns, also for a
// child that ignores SIGTERM and whose stop's own grace is far from over.
TEST(Processes, QuitReturnsOnceWhatStopsRunAfterTheirChildrenHasRun) {
    testing::TempDirectory folder;
    LinuxProcesses processes;
    std::vector<std::shared_ptr<ChildProcess>> children;
    for (const char* script : {"exec sleep 60", "trap '' TERM; while :; do sleep 1; done"}) {
        std::string directory = folder.path() + "/" + std::to_string(children.size());
        testing::writeFile(directory + "/inside/file", "x");
        ProcessSpec spec;
        spec.executable = "/bin/sh";
        spec.arguments = {"-c", script};
        spec.workingDirectory = directory;
        spec.newProcessGroup = true;
        children.push_back(processes.launch(spec, {}));
        children.back()->terminateThenKill(std::chrono::seconds(60), [directory] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::filesystem::remove_all(directory);
        });
    }
    processes.quit(std::chrono::milliseconds(500));
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_FALSE(children[i]->isRunning()) << i;
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/" + std::to_string(i))) << i;
    }
}

TEST(Processes, DiscardedOutputGoesToDevNull) {
    LinuxProcesses processes;
    Collected collected;
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "echo lost; [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]"};
    spec.discardOutput = true;
    auto child = processes.launch(spec, collected.callbacks());
    auto status = child->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->terminationStatus(), 0);
    EXPECT_EQ(collected.out, "");
}

TEST(Processes, AnExitThatCannotBeReadIsAFailure) {
    // With SIGCHLD ignored the kernel reaps children itself, so waitid fails.
    auto previous = ::signal(SIGCHLD, SIG_IGN);
    LinuxProcesses processes;
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "exit 0"};
    auto child = processes.launch(spec, {});
    auto status = child->waitForExit(std::chrono::seconds(20));
    ::signal(SIGCHLD, previous);
    ASSERT_TRUE(status);
    EXPECT_NE(status->waitError, 0);
    EXPECT_EQ(status->terminationStatus(), -1);
}

}  // namespace
}  // namespace velmora
