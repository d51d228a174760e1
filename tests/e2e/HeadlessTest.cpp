#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "app/AppDelegateFixture.hpp"
#include "e2e/HostingSupport.hpp"
#include "platform/linux/LinuxProcesses.hpp"

namespace velmora {
namespace {

// The real executable, headless, in a temporary HOME, its output collected.
struct RunningApplication {
    explicit RunningApplication(const std::string& home) {
        ProcessSpec spec;
        spec.executable = VELMORA_EXECUTABLE;
        spec.arguments = {"--headless"};
        spec.environment = EnvironmentMap{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
        child = processes.launch(spec, {[this](const std::string& chunk, OutputStream stream) {
                                            std::lock_guard lock(mutex);
                                            (stream == OutputStream::standardOutput ? out : err) += chunk;
                                        },
                                        {}});
    }
    ~RunningApplication() { testing::CollectedProcess::stop(*child); }
    bool seen(const std::string& line) {
        std::lock_guard lock(mutex);
        return out.find(line + "\n") != std::string::npos;
    }
    std::string standardError() {
        std::lock_guard lock(mutex);
        return err;
    }

    LinuxProcesses processes;
    std::mutex mutex;
    std::string out, err;
    std::shared_ptr<ChildProcess> child;
};

TEST(Headless, PrintsItsStatesAndQuitsCleanlyOnSigterm) {
    testing::TempDirectory home;
    testing::writeFile(home.path() + "/.local/bin/codex-velmora", testing::kWrapperScript, true);
    testing::writeFile(home.path() + "/.local/bin/wrapper-state/on", "");
    RunningApplication app(home.path());
    auto& child = app.child;
    auto seen = [&](const std::string& line) { return app.seen(line); };
    auto& output = app.out;
    EXPECT_TRUE(testing::waitUntil([&] { return seen("codex: on: Velmora is the intelligence layer."); }, 60)) << output;
    EXPECT_TRUE(seen("codex: checking: Checking Codex…"));
    ::kill(child->pid(), SIGTERM);
    auto status = child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signaled);
    EXPECT_EQ(status->code, 0);
}

TEST(Headless, ASecondLaunchLeavesTheRunningOneAlone) {
    testing::TempDirectory home;
    RunningApplication first(home.path());
    ASSERT_TRUE(testing::waitUntil([&] { return first.seen("codex: not-installed: Set up Codex to use Velmora."); }, 60));
    RunningApplication second(home.path());
    auto status = second.child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(second.standardError(), "Velmora Zovovud is already running.\n");
    EXPECT_TRUE(first.child->isRunning());
    ::kill(first.child->pid(), SIGTERM);
    ASSERT_TRUE(first.child->waitForExit(std::chrono::seconds(30)));
    // Once the first copy is gone, a new one starts normally.
    RunningApplication third(home.path());
    EXPECT_TRUE(testing::waitUntil([&] { return third.seen("codex: not-installed: Set up Codex to use Velmora."); }, 60));
    ::kill(third.child->pid(), SIGTERM);
    EXPECT_TRUE(third.child->waitForExit(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velmora
