#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>

#include "app/AppDelegateFixture.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace velmora {
namespace {

using testing::AppDelegateFixture;
using testing::secondsSince;

// A wrapper whose every command records its process and marks that it
// started, ignores SIGTERM, and waits for a gate before it marks that it is
// done.
constexpr const char* kSlowWrapper = R"SH(#!/bin/sh
state="$(dirname "$0")/wrapper-state"
mkdir -p "$state"
trap '' TERM
echo $$ > "$state/pid-$1"
touch "$state/started-$1"
while [ ! -f "$state/gate" ]; do sleep 0.05; done
touch "$state/done-$1"
echo "Codex default: OpenAI login"
)SH";

// What the application does when it is told to quit, in its order.
void quit(AppDelegateFixture& f) {
    f.main([&] { f.delegate->applicationWillTerminate(); });
    f.t.processes.quit();
    f.t.http.quit();
    EXPECT_TRUE(f.t.dispatch.quit(std::chrono::seconds(5)));
    // The main loop has stopped and runs nothing more: the delegate goes
    // here, as it does after the application's main loop.
    f.delegate.reset();
}

TEST(Quit, DuringLongWorkEndsWithinSecondsLeavingInstallsAndSwitchesToFinish) {
    struct Case {
        const char* name;
        const char* command;  // the wrapper command or "install"
        bool finishes;
    } cases[] = {{"status check", "status", false}, {"switch", "on", true}, {"install", "install", true}};
    for (const auto& c : cases) {
        AppDelegateFixture f;
        std::string gate = f.wrapperState("gate");
        std::string started = f.wrapperState(std::string("started-") + c.command);
        std::string done = f.wrapperState(std::string("done-") + c.command);
        std::string pid = f.wrapperState(std::string("pid-") + c.command);
        std::string script = "mkdir -p " + shellQuoted(f.wrapperState("")) + "; echo $$ > " + shellQuoted(pid) +
                             "; touch " + shellQuoted(started) +
                             "; trap '' TERM; while [ ! -f " + shellQuoted(gate) + " ]; do sleep 0.05; done; touch " +
                             shellQuoted(done) + "\n";
        testing::LoopbackHttpServer server([&](const testing::RecordedRequest&) { return testing::CannedResponse{200, script}; });
        f.t.platform.config.serviceBaseURL = server.baseURL();
        std::string command = c.command;
        if (command == "install") {
            f.main([&] { f.delegate->performInstall(true); });
        } else {
            testing::writeFile(f.wrapperPath(), kSlowWrapper, true);
            f.main([&] {
                if (command == "status") {
                    f.delegate->refreshStatus(true);
                } else {
                    f.delegate->performToggle(true);
                }
            });
        }
        ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(started); })) << c.name;
        auto statesAtQuit = f.shell.codexStates();

        auto start = std::chrono::steady_clock::now();
        quit(f);
        EXPECT_LT(secondsSince(start), 8.0) << c.name;

        // A command that survived sees the opened gate and marks that it is
        // done before it ends; one that was ended never does.
        testing::writeFile(gate, "");
        pid_t runningPid = testing::recordedPid(pid);
        ASSERT_GT(runningPid, 0) << c.name;
        ASSERT_TRUE(testing::waitUntil([&] { return testing::processGone(runningPid); }, 60)) << c.name;
        if (c.finishes) {
            EXPECT_TRUE(testing::fileExists(done)) << c.name << " was cut short";
        } else {
            EXPECT_FALSE(testing::fileExists(done)) << c.name << " outlived the application";
        }
        EXPECT_EQ(f.shell.codexStates(), statesAtQuit) << c.name << ": a result arrived after quitting";
    }
}

// The real executable, headless, quits on SIGTERM while its status check hangs.
TEST(Quit, TheExecutableQuitsOnSigtermDuringAStatusCheck) {
    testing::TempDirectory home;
    std::string wrapper = home.path() + "/.local/bin/codex-velmora";
    testing::writeFile(wrapper, kSlowWrapper, true);
    std::string state = home.path() + "/.local/bin/wrapper-state";

    LinuxProcesses processes;
    std::mutex mutex;
    std::string out, err;
    ProcessSpec spec;
    spec.executable = VELMORA_EXECUTABLE;
    spec.arguments = {"--headless"};
    spec.environment = EnvironmentMap{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"},
                                      {"VELMORA_SERVICE_URL", "http://127.0.0.1:9"}};
    auto child = processes.launch(spec, {[&](const std::string& chunk, OutputStream stream) {
                                             std::lock_guard lock(mutex);
                                             (stream == OutputStream::standardOutput ? out : err) += chunk;
                                         },
                                         {}});
    ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(state + "/started-status"); }, 60));
    auto start = std::chrono::steady_clock::now();
    ::kill(child->pid(), SIGTERM);
    auto status = child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_FALSE(status->signaled);
    EXPECT_EQ(status->code, 0);
    testing::writeFile(state + "/gate", "");
    pid_t check = testing::recordedPid(state + "/pid-status");
    ASSERT_GT(check, 0);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::processGone(check); }, 60));
    EXPECT_FALSE(testing::fileExists(state + "/done-status")) << "the status check outlived the application";
    std::lock_guard lock(mutex);
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace velmora
