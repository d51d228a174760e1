#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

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
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, (ShellResult{"Timed out.", 1}));
    EXPECT_LT(elapsed, 10.0);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(pidFile); }));
    pid_t grandchild = std::stoi(testing::readFile(pidFile));
    EXPECT_TRUE(testing::waitUntil([&] { return ::kill(grandchild, 0) != 0; }, 30)) << "grandchild still running";
}

TEST(RunShell, ReturnsWhenTheShellExitsThoughABackgroundChildHoldsThePipe) {
    TestPlatform t;
    auto result = t.commands.runShell("sleep 30 & echo started", 20);
    EXPECT_EQ(result, (ShellResult{"started", 0}));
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
    // Every child was reaped by its reader: nothing is left to wait for.
    EXPECT_TRUE(testing::waitUntil([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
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
