#pragma once

#include "fakes/FakePlatform.hpp"
#include "platform/Platform.hpp"
#include "platform/linux/BeastWebSocket.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "platform/linux/LoginShellCommandRunner.hpp"
#include "support/MainLoopThread.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

// The real Linux platform in a temporary HOME, with a main loop on a thread
// of its own playing the main thread, and desktop applications faked.
// The environment is a copy of ours with HOME pointing at the temporary folder.
struct TestPlatform {
    TestPlatform() : platform{dispatch, clock, processes, files, applications, environment, commands, http, webSockets, {}} {
        environment.set("HOME", home.path());
        platform.config = Config::fromEnvironment(environment);
    }

    // The platform outlives every task, as in the application: children are
    // ended, requests cut short and the global queue drained before anything
    // here goes away, so no test's late work runs on a destroyed platform.
    // The main loop then ends as the application's does: what is queued on
    // it is dropped, and the task it runs (if any) ends before the fakes and
    // facilities below go.
    ~TestPlatform() {
        processes.quit();
        http.quit();
        dispatch.quit(std::chrono::seconds(60));
        dispatch.closeMainQueue();
        loop.drain();
    }

    // Runs a task on the main loop and waits for it.
    void onMain(Task task) { dispatch.main().sync(std::move(task)); }
    std::string homePath() const { return home.path(); }

    TempDirectory home;
    MainLoopThread loop;
    LinuxDispatch dispatch{loop.makeMainQueue()};
    SystemClock clock;
    LinuxProcesses processes;
    LinuxFileSystem files;
    FakeApplications applications;
    FakeEnvironment environment{LinuxEnvironment().all()};
    LoginShellCommandRunner commands{processes, environment, loginShellPath()};
    CurlHttpClient http;
    BeastWebSocketConnector webSockets;
    Platform platform;
};

// Real processes and files in a temporary HOME with every queue run by hand
// (the test thread plays the main thread), HTTP faked, and file writes that
// fail on demand. For the order of events between queues.
struct ManualTestPlatform {
    ManualTestPlatform()
        : platform{dispatch, clock, processes, files, applications, environment, commands, http, webSockets, {}} {
        environment.set("HOME", home.path());
        platform.config = Config::fromEnvironment(environment);
    }

    // Runs a task as the main thread would.
    void onMain(Task task) { dispatch.mainQueue().sync(std::move(task)); }
    std::string homePath() const { return home.path(); }
    // Runs the queues until the condition holds (checked between rounds);
    // for conditions that real processes bring about.
    bool runUntil(const std::function<bool()>& condition, double seconds = 60) {
        return waitUntil([&] {
            dispatch.runUntilIdle();
            return condition();
        }, seconds);
    }

    TempDirectory home;
    ManualDispatch dispatch;
    SystemClock clock;
    LinuxProcesses processes;
    LinuxFileSystem realFiles;
    FailingFileSystem files{realFiles};
    FakeApplications applications;
    FakeEnvironment environment{LinuxEnvironment().all()};
    FakeCommandRunner commands;
    FakeHttpClient http;
    BeastWebSocketConnector webSockets;
    Platform platform;
};

}  // namespace velmora::testing
