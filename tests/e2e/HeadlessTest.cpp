#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "app/AppDelegateFixture.hpp"
#include "platform/linux/LinuxProcesses.hpp"

namespace velmora {
namespace {

// The real executable, headless, in a temporary HOME.
TEST(Headless, PrintsItsStatesAndQuitsCleanlyOnSigterm) {
    testing::TempDirectory home;
    testing::writeFile(home.path() + "/.local/bin/codex-velmora", testing::kWrapperScript, true);
    testing::writeFile(home.path() + "/.local/bin/wrapper-state/on", "");
    LinuxProcesses processes;
    std::mutex mutex;
    std::string output;
    ProcessSpec spec;
    spec.executable = VELMORA_EXECUTABLE;
    spec.arguments = {"--headless"};
    spec.environment = EnvironmentMap{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    auto child = processes.launch(spec, {[&](const std::string& chunk, OutputStream stream) {
                                             std::lock_guard lock(mutex);
                                             if (stream == OutputStream::standardOutput) output += chunk;
                                         },
                                         {}});
    auto seen = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        return output.find(line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(testing::waitUntil([&] { return seen("codex: on: Velmora is the intelligence layer."); }, 60)) << output;
    EXPECT_TRUE(seen("codex: checking: Checking Codex…"));
    ::kill(child->pid(), SIGTERM);
    auto status = child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signaled);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace velmora
