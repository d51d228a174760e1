#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "support/HostingSupport.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::TestPlatform;

struct ShellCase {
    const char* name;
    const char* command;
    ShellResult expected;
};

TEST(RunShell, ReturnsTrimmedCombinedOutputAndExitCode) {
    TestPlatform t;
    const ShellCase cases[] = {
        {"silent exit 3", "exit 3", {"", 3}},
        {"word between white space", "printf '   word\\n\\n'", {"word", 0}},
        {"standard error merged", "echo out; echo err 1>&2; exit 4", {"out\nerr", 4}},
        {"unicode white space trimmed", "printf '\\342\\200\\203caf\\303\\251\\302\\240\\n'", {"café", 0}},
        {"invalid UTF-8 gives empty text", "printf '\\377\\376'; exit 2", {"", 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.commands.runShell(c.command, 20), c.expected) << c.name;
    }
}

TEST(RunShell, OutputLargerThanAPipeFinishesWithItsRealResult) {
    TestPlatform t;
    auto result = t.commands.runShell("head -c 300000 /dev/zero | tr '\\0' 'x'; exit 5", 30);
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.output.size(), 300000u);
}

TEST(RunShell, TimesOutAtOnceAndEndsTheWholeProcessGroup) {
    TestPlatform t;
    std::string pidFile = t.homePath() + "/grandchild.pid";
    // The grandchild ignores SIGTERM, so only the kill ends it.
    std::string command = "sh -c 'trap \"\" TERM; echo $$ > " + pidFile + "; while :; do sleep 1; done' & wait";
    auto start = std::chrono::steady_clock::now();
    auto result = t.commands.runShell(command, 1.0);
    auto elapsed = testing::secondsSince(start);
    EXPECT_EQ(result, (ShellResult{"Timed out.", 1}));
    // At once: at the deadline, not after the group's two-second kill grace,
    // which only the kill at its end shows (the grandchild ignores SIGTERM).
    pid_t grandchild = testing::recordedPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(testing::processGone(grandchild)) << "the result waited for the kill";
    EXPECT_GE(elapsed, 1.0);
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(grandchild); }, 30)) << "grandchild still running";
}

TEST(RunShell, ReturnsWhenTheShellExitsThoughABackgroundChildHoldsThePipe) {
    TestPlatform t;
    auto result = t.commands.runShell("sleep 30 & echo \"started $!\"", 20);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(result.output.rfind("started ", 0), 0u) << result.output;
    // The background child is this test's to end.
    pid_t background = std::stoi(result.output.substr(8));
    ASSERT_GT(background, 0);
    ::kill(background, SIGKILL);
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(background); }, 30));
}

TEST(RunProgram, RunsTheProgramItselfWithItsArgumentsAsTheyAre) {
    TestPlatform t;
    const std::string tools = t.homePath() + "/tools";
    testing::writeFile(tools + "/print-args", "#!/bin/sh\nprintf '%s|' \"$@\"; echo err 1>&2; exit 3\n", true);
    // Not executable: the search goes on to the next folder.
    testing::writeFile(tools + "/first/print-args", "#!/bin/sh\nexit 9\n");
    t.environment.set("PATH", ":relative:" + tools + "/first:" + tools);
    EXPECT_EQ(t.commands.runProgram("print-args", {"it's", "$HOME", "two words", "", "*"}, 20),
              (ShellResult{"it's|$HOME|two words||*|err", 3}));
    // The system's folders come after PATH, as in a login shell.
    t.environment.set("PATH", tools);
    EXPECT_EQ(t.commands.runProgram("true", {}, 20), (ShellResult{"", 0}));
    EXPECT_EQ(t.commands.runProgram("velmora-no-such-program", {}, 20),
              (ShellResult{"velmora-no-such-program: command not found", 127}));
}

TEST(RunProgram, TimesOutAndEndsTheProgram) {
    TestPlatform t;
    const std::string program = t.homePath() + "/tools/hang";
    testing::writeFile(program, "#!/bin/sh\nwhile :; do sleep 1; done\n", true);
    t.environment.set("PATH", t.homePath() + "/tools");
    EXPECT_EQ(t.commands.runProgram("hang", {}, 0.5), (ShellResult{"Timed out.", 1}));
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesMentioning(program).empty(); }, 60));
}

TEST(RunShell, LaunchFailureIsReported) {
    TestPlatform t;
    LoginShellCommandRunner missing(t.processes, t.environment, "/nonexistent/shell");
    auto result = missing.runShell("true", 5);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.rfind("Failed to launch shell: ", 0), 0u) << result.output;
}

TEST(RunShell, LeavesNoZombies) {
    TestPlatform t;
    for (int i = 0; i < 5; ++i) t.commands.runShell("true", 10);
    t.commands.runShell("sleep 10", 0.2);
    // Every child was reaped by its reader. The look leaves a zombie in
    // place (WNOWAIT), so one nobody reaped stays visible until the deadline.
    EXPECT_TRUE(testing::waitUntil([] {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 ? info.si_pid == 0 : errno == ECHILD;
    }, 30));
}

TEST(RunShell, QuittingEndsACommandButLeavesAnInstallToFinish) {
    struct Case {
        const char* name;
        bool toCompletion;
        bool finishes;
    } cases[] = {{"status check", false, false}, {"install", true, true}};
    for (const auto& c : cases) {
        TestPlatform t;
        std::string started = t.homePath() + "/started", gate = t.homePath() + "/gate", done = t.homePath() + "/done";
        std::string pid = t.homePath() + "/pid";
        std::string command = "trap '' TERM; echo $$ > " + pid + "; touch " + started + "; while [ ! -f " + gate +
                              " ]; do sleep 0.05; done; echo output after quit; touch " + done;
        auto result = std::async(std::launch::async, [&] {
            return c.toCompletion ? t.commands.runShellToCompletion(command, 600) : t.commands.runShell(command, 600);
        });
        ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(started); })) << c.name;
        auto start = std::chrono::steady_clock::now();
        t.processes.quit();
        // The command would run for ten minutes: a bound far from both that and an end at once.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.name;
        EXPECT_NE(result.get().exitCode, 0) << c.name;
        EXPECT_LT(testing::secondsSince(start), 60.0) << c.name;
        // A command that survived sees the opened gate and marks that it is
        // done before it ends; one that was ended never does.
        testing::writeFile(gate, "");
        pid_t shell = testing::recordedPid(pid);
        ASSERT_GT(shell, 0) << c.name;
        ASSERT_TRUE(testing::waitUntil([&] { return testing::processGone(shell); }, 60)) << c.name;
        if (c.finishes) {
            EXPECT_TRUE(testing::fileExists(done)) << c.name;
        } else {
            EXPECT_EQ(t.commands.runShell("true", 10).output.rfind("Failed to launch shell: ", 0), 0u) << c.name;
            EXPECT_FALSE(testing::fileExists(done)) << c.name;
        }
    }
}

TEST(CommandEnvironment, PutsPreferredFoldersFirstWithoutDuplicates) {
    const std::string preferred =
        "/Users/m/.local/bin:/Users/m/.pallas/node/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    struct Case {
        std::optional<std::string> path;
        std::string expected;
    } cases[] = {
        {"/usr/bin::/custom/bin:/usr/bin", preferred + ":/custom/bin"},
        {std::nullopt, preferred},
        {"", preferred},
        {"/usr/bin/:/custom/bin", preferred + ":/usr/bin/:/custom/bin"},
    };
    for (const auto& c : cases) {
        EnvironmentMap base{{"LANG", "C.UTF-8"}};
        if (c.path) base["PATH"] = *c.path;
        auto result = velmoraCommandEnvironment(base, "/Users/m");
        EXPECT_EQ(result["PATH"], c.expected) << (c.path ? *c.path : "(none)");
        EXPECT_EQ(result["LANG"], "C.UTF-8");
        EXPECT_EQ(result.size(), 2u);
    }
}

TEST(ShellQuoting, WrapsInSingleQuotesAndEscapesQuotes) {
    EXPECT_EQ(shellQuoted("/home/a b"), "'/home/a b'");
    EXPECT_EQ(shellQuoted("o'brien"), "'o'\"'\"'brien'");
    TestPlatform t;
    EXPECT_EQ(t.commands.runShell("printf %s " + shellQuoted("it's a $HOME `x`"), 10).output, "it's a $HOME `x`");
}

}  // namespace
}  // namespace velmora
