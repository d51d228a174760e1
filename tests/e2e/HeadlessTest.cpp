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
    explicit RunningApplication(const std::string& home, std::vector<std::string> arguments = {}) {
        ProcessSpec spec;
        spec.executable = VELMORA_EXECUTABLE;
        spec.arguments = {"--headless"};
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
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
    std::size_t count(const std::string& line) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (auto at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1)) ++n;
        return n;
    }
    std::string output() {
        std::lock_guard lock(mutex);
        return out;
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

TEST(Headless, ASecondLaunchAsksTheRunningOneToShowItself) {
    testing::TempDirectory home;
    RunningApplication first(home.path());
    ASSERT_TRUE(testing::waitUntil([&] { return first.seen("codex: not-installed: Set up Codex to use Velmora."); }, 60));
    RunningApplication second(home.path());
    auto status = second.child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(second.standardError(), "Velmora Zovovud is already running.\n");
    EXPECT_TRUE(first.child->isRunning());
    // The second launch asked the first to show itself again.
    EXPECT_TRUE(testing::waitUntil([&] { return first.count("window: shown") == 2; }, 60)) << first.output();
    ::kill(first.child->pid(), SIGTERM);
    ASSERT_TRUE(first.child->waitForExit(std::chrono::seconds(30)));
    // Once the first copy is gone, a new one starts normally.
    RunningApplication third(home.path());
    EXPECT_TRUE(testing::waitUntil([&] { return third.seen("codex: not-installed: Set up Codex to use Velmora."); }, 60));
    ::kill(third.child->pid(), SIGTERM);
    EXPECT_TRUE(third.child->waitForExit(std::chrono::seconds(30)));
}

TEST(Headless, ALinkOpenedWhileRunningGoesToTheRunningCopy) {
    testing::TempDirectory home;
    RunningApplication first(home.path());
    ASSERT_TRUE(testing::waitUntil([&] { return first.seen("codex: not-installed: Set up Codex to use Velmora."); }, 60));
    const std::string link = "velmora://chatgpt?code=0123456789ABCDEF";
    RunningApplication second(home.path(), {link, "velmora-desktop://unknown"});
    auto status = second.child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << second.standardError();
    EXPECT_EQ(second.standardError(), "");
    // Routed like any opened link: the sign-in link reaches the window, the unknown one is ignored.
    EXPECT_TRUE(testing::waitUntil([&] { return first.seen("opened: " + link); }, 60)) << first.output();
    EXPECT_EQ(first.count("opened: " + link), 1u);
    EXPECT_EQ(first.output().find("unknown"), std::string::npos);
    ::kill(first.child->pid(), SIGTERM);
    EXPECT_TRUE(first.child->waitForExit(std::chrono::seconds(30)));

    // The first copy of all takes its own link the same way.
    RunningApplication third(home.path(), {link});
    EXPECT_TRUE(testing::waitUntil([&] { return third.seen("opened: " + link); }, 60)) << third.output();
    ::kill(third.child->pid(), SIGTERM);
    EXPECT_TRUE(third.child->waitForExit(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velmora
