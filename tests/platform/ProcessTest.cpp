#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/Error.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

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
    EXPECT_TRUE(child->write("line one\n"));
    EXPECT_TRUE(child->write("line two\n"));
    child->closeStandardInput();
    ASSERT_TRUE(child->waitForExit(std::chrono::seconds(20)));
    EXPECT_EQ(collected.out, "line one\nline two\n");
    EXPECT_FALSE(child->write("late"));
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
    LinuxProcesses processes;
    auto calls = std::make_shared<std::atomic<int>>(0);
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "sleep 0.2; echo late"};
    pid_t pid;
    {
        auto child = processes.launch(spec, {[calls](const std::string&, OutputStream) { ++*calls; },
                                             [calls](const ExitStatus&) { ++*calls; }});
        pid = child->pid();
    }
    // The reader reaps the child: the pid disappears instead of staying a zombie.
    EXPECT_TRUE(testing::waitUntil([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(*calls, 0);
}

}  // namespace
}  // namespace velmora
