#include <gtest/gtest.h>

#include <chrono>

#include "app/CommandLine.hpp"
#include "platform/Version.hpp"
#include "support/CollectedProcess.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using Action = CommandLine::Action;

struct ParseCase {
    std::vector<std::string> arguments;
    Action action;
    bool headless = false;
    bool json = false;
    std::vector<std::string> links = {};
};

TEST(CommandLine, ReadsWhatTheArgumentsAskFor) {
    const ParseCase cases[] = {
        {{}, Action::run},
        {{"--headless", "velmora://chatgpt?code=1", "velmora-desktop:claude"},
         Action::run, true, false, {"velmora://chatgpt?code=1", "velmora-desktop:claude"}},
        {{"doctor"}, Action::doctor},
        {{"doctor", "--json"}, Action::doctor, false, true},
        {{"--bogus", "--help"}, Action::help},
        {{"doctor", "-h"}, Action::help},
        {{"velmora://x", "--version"}, Action::version},
        {{"--headles"}, Action::refuse},
        {{"doctor", "--headless"}, Action::refuse},
        {{"--json"}, Action::refuse},
        {{"velmora://x", "doctor"}, Action::refuse},
        {{"doctr"}, Action::refuse},
        {{"doctor", "velmora://x"}, Action::refuse},
        {{"/tmp/file"}, Action::refuse},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += " " + argument;
        CommandLine line = parseCommandLine(c.arguments);
        EXPECT_EQ(line.action, c.action) << shown;
        if (line.action != c.action) continue;
        EXPECT_EQ(line.headless, c.headless) << shown;
        EXPECT_EQ(line.json, c.json) << shown;
        EXPECT_EQ(line.links, c.links) << shown;
        if (c.action == Action::refuse) {
            EXPECT_TRUE(line.refusal.starts_with("velmora-zovovud: ")) << line.refusal;
            EXPECT_EQ(line.refusal.find('\n'), std::string::npos) << line.refusal;
        }
    }
}

struct Outcome {
    std::string out, err;
    int status = -1;
};

// The real executable in a fresh home, with a display named: had it started
// the application, it would have taken its lock in the home.
Outcome runWith(const testing::TempDirectory& home, std::vector<std::string> arguments) {
    testing::CollectedProcess process(VELMORA_EXECUTABLE, std::move(arguments),
                                      {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"},
                                       {"DISPLAY", ":97"}});
    auto exit = process.child->waitForExit(std::chrono::seconds(60));
    Outcome run{process.output(), process.errors()};
    if (exit) run.status = exit->signaled ? 128 + exit->signal : exit->code;
    return run;
}

TEST(CommandLine, HelpAndVersionPrintAndStartNothing) {
    testing::TempDirectory home;
    Outcome help = runWith(home, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.err.empty()) << help.err;
    for (const char* expected : {"Usage: velmora-zovovud", "doctor [--json]", "--headless", "CLAUDE_HELPER_CONTEXT",
                                 "VELMORA_SERVICE_URL", "~/.velmora/credentials", "velmora-zovovud.desktop"}) {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }

    Outcome version = runWith(home, {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with(std::string("velmora-zovovud ") + kApplicationVersion + "\n")) << version.out;
    EXPECT_NE(version.out.find("update signing key: empty"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("Tavik signing key: empty"), std::string::npos) << version.out;

    EXPECT_FALSE(testing::fileExists(home.path() + "/Library")) << "the application started";
}

TEST(CommandLine, AnUnknownOptionIsRefusedOnOneLineWithStatus2) {
    testing::TempDirectory home;
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--frobnicate"}, {"doctor", "--tabel"}}) {
        Outcome run = runWith(home, arguments);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_NE(run.err.find(arguments.back()), std::string::npos) << run.err;
    }
    EXPECT_FALSE(testing::fileExists(home.path() + "/Library")) << "the application started";
}

}  // namespace
}  // namespace velmora
