#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <future>

#include "device/CodexIntelligenceControl.hpp"
#include "device/CodexRestart.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/Constants.hpp"
#include "platform/Error.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::TestPlatform;

// A stand-in "codex-velmora": keeps its setting in ~/wrapper-state and logs
// each call with the self-update switch it saw. Files in HOME steer failures.
constexpr const char* kWrapper = R"SH(#!/bin/sh
echo "$*|$VELMORA_CODEX_DISABLE_SELF_UPDATE" >> "$HOME/wrapper-calls"
case "$1" in
status)
  if [ -f "$HOME/fail-status" ]; then cat "$HOME/fail-status"; exit 2; fi
  echo "Codex CLI 0.9"
  echo "Codex default: $(cat "$HOME/wrapper-state" 2>/dev/null || echo OpenAI)" ;;
on)
  if [ -f "$HOME/fail-switch" ]; then cat "$HOME/fail-switch" >&2; exit 1; fi
  [ -f "$HOME/ignore-switch" ] || printf 'Velmora \302\267 %s\n' "$2" > "$HOME/wrapper-state" ;;
off)
  if [ -f "$HOME/fail-switch" ]; then cat "$HOME/fail-switch" >&2; exit 1; fi
  [ -f "$HOME/ignore-switch" ] || rm -f "$HOME/wrapper-state" ;;
sleep)
  sleep 30 ;;
stubborn)
  trap '' TERM
  echo $$ > "$HOME/stubborn-wrapper"
  sh -c 'trap "" TERM; echo $$ > "$HOME/stubborn-child"; while :; do sleep 1; done' &
  while :; do sleep 1; done ;;
esac
)SH";

std::string errorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain, "VelmoraBarCodexControl");
        return error.message;
    }
    return "(no error)";
}

struct CodexIntelligenceTest : ::testing::Test {
    TestPlatform t;
    CodexIntelligenceControl control{t.platform};

    std::string file(const std::string& name) const { return t.homePath() + "/" + name; }
    void installWrapper() { testing::writeFile(file(".local/bin/codex-velmora"), kWrapper, true); }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = testing::fileExists(file("wrapper-calls")) ? testing::readFile(file("wrapper-calls")) : "";
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

TEST(CodexIntelligenceParsing, ParsesStatusLines) {
    using P = CodexIntelligenceControl::ParsedStatus;
    const std::pair<const char*, P> cases[] = {
        {"Codex default: Velmora \xC2\xB7 Extra High", {true, "extra-high", "Velmora Extra High"}},
        {"codex default: velmora", {true, "high", "Velmora High"}},
        {"Codex CLI 1.0\n  \nCODEX DEFAULT:   VELMORA\xC2\xB7pro  \n", {true, "pro", "Velmora Pro"}},
        {"Codex default: Velmora \xC2\xB7 bogus", {true, "high", "Velmora High"}},
        {"Codex default: Velmora\xC2\xB7Low\xC2\xB7x", {true, "high", "Velmora High"}},
        {"Codex default: Velmorax \xC2\xB7 Low", {false, "high", "OpenAI intelligence"}},
        {"Codex default: OpenAI (ChatGPT login)", {false, "high", "OpenAI intelligence"}},
        {"Velmora \xC2\xB7 Low", {false, "high", "OpenAI intelligence"}},
        {"", {false, "high", "OpenAI intelligence"}},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(CodexIntelligenceControl::parseStatus(output), expected) << output;
    }
}

TEST(CodexIntelligenceParsing, NormalisesIntensitiesAndSources) {
    const std::pair<json, const char*> intensities[] = {
        {"low", "low"}, {" Medium\n", "medium"}, {"Extra_High", "extra-high"}, {"extra high", "extra-high"},
        {"XHigh ", "extra-high"}, {"PRO", "pro"}, {json(), "high"}};
    for (const auto& [value, expected] : intensities) {
        EXPECT_EQ(CodexIntelligenceControl::normaliseIntensity(&value), expected) << value;
    }
    EXPECT_EQ(CodexIntelligenceControl::normaliseIntensity(nullptr), "high");
    for (const json& invalid : {json("ultra"), json(3), json(true), json("extra--high")}) {
        EXPECT_EQ(errorMessage([&] { CodexIntelligenceControl::normaliseIntensity(&invalid); }),
                  "Choose Low, Medium, High, Extra High or Pro.")
            << invalid;
    }
    const std::pair<json, const char*> sources[] = {{"velmora", "velmora"}, {" Velmora ", "velmora"},
                                                    {"Zovovud", "claude-desktop"}, {"claude-desktop", "claude-desktop"},
                                                    {"openai", "native"}, {7, "native"}};
    for (const auto& [value, expected] : sources) {
        EXPECT_EQ(CodexIntelligenceControl::normaliseIntelligenceSource(&value), expected) << value;
    }
    EXPECT_EQ(CodexIntelligenceControl::normaliseIntelligenceSource(nullptr), "native");
}

TEST_F(CodexIntelligenceTest, ReportsAMissingWrapperWithoutFailing) {
    EXPECT_EQ(control.status(), (json{{"supported", true},
                                      {"installed", false},
                                      {"enabled", false},
                                      {"intensity", "high"},
                                      {"label", "Velmora Zovovud required"},
                                      {"reason", "Install Velmora Zovovud on this computer to control Codex from your phone."}}));
    EXPECT_EQ(errorMessage([&] { control.switchIntelligence({{"enabled", true}}); }),
              "Install Velmora Zovovud on this computer first.");
    ShellResult launched = control.runWrapper({"status"}, 5);
    EXPECT_EQ(launched.exitCode, 1);
    EXPECT_FALSE(launched.output.empty());
}

TEST_F(CodexIntelligenceTest, TheWrapperFindsACodexInstalledByNpm) {
    t.environment.set("PATH", "/usr/bin:/bin");
    t.environment.unset("NPM_CONFIG_PREFIX");
    t.environment.unset("npm_config_prefix");
    testing::writeFile(file(".local/bin/codex-velmora"),
                       "#!/bin/sh\ncommand -v codex > \"$HOME/codex-seen\"\necho 'Codex default: OpenAI'\n", true);
    testing::writeFile(file(".npm-global/bin/codex"), "#!/bin/sh\n", true);
    EXPECT_EQ(control.status()["installed"], true);
    EXPECT_EQ(testing::readFile(file("codex-seen")), file(".npm-global/bin/codex") + "\n");
}

TEST_F(CodexIntelligenceTest, SwitchesThroughTheWrapperAndChecksTheResult) {
    installWrapper();
    EXPECT_EQ(control.status(), (json{{"supported", true}, {"installed", true}, {"enabled", false},
                                      {"intensity", "high"}, {"label", "OpenAI intelligence"}}));

    json on = control.switchIntelligence({{"enabled", true}, {"intensity", "Extra_High"}});
    EXPECT_EQ(on, (json{{"supported", true}, {"installed", true}, {"enabled", true}, {"intensity", "extra-high"},
                        {"label", "Velmora Extra High"}, {"restarted", false}}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"status|1", "status|1", "on extra-high|1", "status|1"}));

    // Already on at that intensity: nothing runs but the status.
    EXPECT_EQ(control.switchIntelligence({{"enabled", true}, {"intensity", "xhigh"}})["restarted"], false);
    EXPECT_EQ(calls().size(), 5u);

    // A running Codex app is restarted after a switch.
    t.applications.addRunning(constants::kCodexBundleIdentifier, 4242);
    t.applications.setLocation(constants::kCodexBundleIdentifier, "/usr/share/applications/codex.desktop");
    json off = control.switchIntelligence({{"enabled", "yes"}});
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["restarted"], true);
    EXPECT_EQ(calls().back(), "status|1");
    EXPECT_EQ(calls()[calls().size() - 2], "off|1");
    EXPECT_EQ(t.applications.events(),
              (std::vector<std::string>{"terminate 4242", "open /usr/share/applications/codex.desktop"}));
}

TEST_F(CodexIntelligenceTest, ReportsWrapperFailuresWithTheirMessages) {
    installWrapper();
    testing::writeFile(file("fail-status"), "");
    EXPECT_EQ(errorMessage([&] { control.status(); }), "Codex status could not be checked.");
    testing::writeFile(file("fail-status"), "  " + std::string(400, 'e') + "\n");
    EXPECT_EQ(errorMessage([&] { control.status(); }), std::string(300, 'e'));
    std::filesystem::remove(file("fail-status"));

    testing::writeFile(file("fail-switch"), "");
    EXPECT_EQ(errorMessage([&] { control.switchIntelligence({{"enabled", true}}); }), "Codex could not be switched.");
    testing::writeFile(file("fail-switch"), "Codex is not installed.\n");
    EXPECT_EQ(errorMessage([&] { control.switchIntelligence({{"enabled", true}}); }), "Codex is not installed.");
    std::filesystem::remove(file("fail-switch"));

    testing::writeFile(file("ignore-switch"), "");
    EXPECT_EQ(errorMessage([&] { control.switchIntelligence({{"enabled", true}, {"intensity", "low"}}); }),
              "Velmora intelligence did not attach to Codex. Try the switch again.");
    testing::writeFile(file("wrapper-state"), "Velmora \xC2\xB7 low\n");
    EXPECT_EQ(errorMessage([&] { control.switchIntelligence({{"enabled", false}}); }),
              "Codex did not restore its previous intelligence setting.");
    EXPECT_EQ(errorMessage([&] { control.switchIntelligence({{"enabled", true}, {"intensity", "max"}}); }),
              "Choose Low, Medium, High, Extra High or Pro.");

    EXPECT_EQ(control.runWrapper({"sleep"}, 0.3), (ShellResult{"Codex control timed out.", 1}));
}

TEST_F(CodexIntelligenceTest, ATimedOutWrapperAndEverythingItStartedAreKilled) {
    installWrapper();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(control.runWrapper({"stubborn"}, 1.0), (ShellResult{"Codex control timed out.", 1}));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5) << "it waited for the kill";
    for (const char* name : {"stubborn-wrapper", "stubborn-child"}) {
        ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(file(name)) && !testing::readFile(file(name)).empty(); }));
        pid_t pid = std::stoi(testing::readFile(file(name)));
        EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(pid); }, 30)) << name << " ignored SIGTERM and lived on";
    }
}

TEST_F(CodexIntelligenceTest, RestartsCodexOnTheMainThreadWithoutBlockingIt) {
    const std::string codex = constants::kCodexBundleIdentifier;
    EXPECT_FALSE(control.restartCodexIfRunning());
    EXPECT_TRUE(t.applications.events().empty());

    // A Codex that ignores the polite request is forced to quit; with no
    // installed location it stays closed.
    t.applications.addRunning(codex, 7, false);
    EXPECT_FALSE(control.restartCodexIfRunning());
    EXPECT_EQ(t.applications.events(), (std::vector<std::string>{"terminate 7", "force 7"}));

    t.applications.addRunning(codex, 8);
    t.applications.setLocation(codex, "/opt/codex.desktop");
    std::atomic<bool> restarted{false};
    std::thread worker([&] { restarted = control.restartCodexIfRunning(); });
    // The main loop keeps serving other work while the restart waits.
    for (int i = 0; i < 3; ++i) t.onMain([] {});
    worker.join();
    EXPECT_TRUE(restarted);
    EXPECT_EQ(t.applications.events().back(), "open /opt/codex.desktop");

    bool onMain = true;
    t.onMain([&] { onMain = control.restartCodexIfRunning(); });
    EXPECT_FALSE(onMain);
}

// Codex without a desktop entry, on the real /proc: started again as it was.
TEST(CodexRestartWithoutADesktopEntry, StartsCodexAgainWithItsArgumentsFolderAndTheMembersEnvironment) {
    TestPlatform t;
    t.environment.set("XDG_DATA_HOME", t.homePath() + "/data");
    t.environment.set("XDG_DATA_DIRS", t.homePath() + "/none");
    t.environment.set("VELMORA_TEST_MEMBER", "member");
    LinuxApplications applications(t.processes, t.environment);
    const std::string codex = constants::kCodexBundleIdentifier;
    ASSERT_EQ(applications.applicationLocation(codex), std::nullopt);

    // A copy of sleep under the Codex app's executable name, started in a
    // folder of its own with an environment that is not the member's.
    const std::string executable = t.homePath() + "/codex-desktop";
    const std::string folder = t.homePath() + "/projects";
    std::filesystem::copy_file("/bin/sleep", executable);
    std::filesystem::create_directories(folder);
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = {"600", "1"};
    spec.workingDirectory = folder;
    spec.environment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}, {"VELMORA_CODEX_DISABLE_SELF_UPDATE", "1"}};
    auto first = t.processes.launch(spec, {});
    ASSERT_TRUE(testing::waitUntil([&] { return applications.runningApplications(codex).size() == 1; }, 60));

    std::promise<bool> finished;
    auto restart = std::make_shared<CodexRestart>(applications, t.dispatch.main(), t.clock,
                                                  [&finished](bool reopened) { finished.set_value(reopened); });
    t.onMain([&] { restart->begin(); });
    auto reopened = finished.get_future();
    ASSERT_EQ(reopened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(reopened.get());
    ASSERT_TRUE(first->waitForExit(std::chrono::seconds(60)));

    std::vector<RunningApplication> again;
    ASSERT_TRUE(testing::waitUntil([&] {
        again = applications.runningApplications(codex);
        return again.size() == 1 && again[0].pid != first->pid();
    }, 60));
    const pid_t pid = again[0].pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    // NUL-separated words, as /proc gives them.
    auto words = [](const std::string& text) {
        std::vector<std::string> split;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\0', start);
            if (end == std::string::npos) end = text.size();
            split.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return split;
    };
    EXPECT_EQ(words(testing::readFile(proc + "/cmdline")), (std::vector<std::string>{executable, "600", "1"}));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd").string(), folder);
    const auto environment = words(testing::readFile(proc + "/environ"));
    EXPECT_NE(std::find(environment.begin(), environment.end(), "VELMORA_TEST_MEMBER=member"), environment.end());
    EXPECT_EQ(std::find(environment.begin(), environment.end(), "VELMORA_CODEX_DISABLE_SELF_UPDATE=1"), environment.end());
    EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";

    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing::waitUntil([&] { return !applications.isRunning(again[0]); }, 60));
}

// Codex without a desktop entry started from `copiedFrom` under its app's
// executable name in the temporary HOME, on the real /proc.
struct CodexWithoutADesktopEntry {
    CodexWithoutADesktopEntry(const std::string& copiedFrom, std::size_t processes) {
        t.environment.set("XDG_DATA_HOME", t.homePath() + "/data");
        t.environment.set("XDG_DATA_DIRS", t.homePath() + "/none");
        std::filesystem::copy_file(copiedFrom, executable);
        ProcessSpec spec;
        spec.executable = executable;
        spec.arguments = {"600"};
        first = t.processes.launch(spec, {});
        EXPECT_TRUE(testing::waitUntil([&] { return running().size() == processes; }, 60));
    }
    std::vector<RunningApplication> running() { return applications.runningApplications(constants::kCodexBundleIdentifier); }
    // Whether the restart started Codex again; none when it never finished.
    std::optional<bool> restart() {
        auto finished = std::make_shared<std::promise<bool>>();
        auto outcome = finished->get_future();
        auto restart = std::make_shared<CodexRestart>(applications, t.dispatch.main(), t.clock,
                                                      [finished](bool reopened) { finished->set_value(reopened); });
        t.onMain([&] { restart->begin(); });
        if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
        return outcome.get();
    }

    TestPlatform t;
    LinuxApplications applications{t.processes, t.environment};
    std::string executable = t.homePath() + "/codex-desktop";
    std::shared_ptr<ChildProcess> first;
};

TEST(CodexRestartWithoutADesktopEntry, NeverStartsAnotherFileNowAtTheExecutablesPath) {
    CodexWithoutADesktopEntry codex("/bin/sleep", 1);
    // Another file (another inode) where the executable was, as anyone who
    // could recreate a vanished folder might put there.
    testing::writeFile(codex.t.homePath() + "/replacement", "#!/bin/sh\ntouch \"$HOME/replacement-ran\"\n", true);
    std::filesystem::rename(codex.t.homePath() + "/replacement", codex.executable);
    EXPECT_EQ(codex.restart(), false);
    ASSERT_TRUE(codex.first->waitForExit(std::chrono::seconds(60)));
    EXPECT_TRUE(codex.running().empty());
    EXPECT_FALSE(testing::fileExists(codex.t.homePath() + "/replacement-ran"));
}

TEST(CodexRestartWithoutADesktopEntry, StartsTheAppAgainButNotTheHelpersItStarted) {
    CodexWithoutADesktopEntry codex(std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_electron", 2);
    EXPECT_EQ(codex.restart(), true);
    ASSERT_TRUE(codex.first->waitForExit(std::chrono::seconds(60)));
    // The app again with the one helper it starts itself, and no stray helper beside them.
    std::vector<RunningApplication> again;
    ASSERT_TRUE(testing::waitUntil([&] {
        again = codex.running();
        return again.size() == 2 && again[0].pid != codex.first->pid() && again[1].pid != codex.first->pid() &&
               (again[0].parentPid == again[1].pid || again[1].parentPid == again[0].pid);
    }, 60)) << again.size() << " instances";
    const auto& app = again[0].parentPid == again[1].pid ? again[1] : again[0];
    EXPECT_TRUE(codex.applications.forceTerminate(app));
    EXPECT_TRUE(testing::waitUntil([&] { return codex.running().empty(); }, 60)) << "the helper outlived its app";
}

}  // namespace
}  // namespace velmora
