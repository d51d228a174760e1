#include <gtest/gtest.h>

#include <sstream>

#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> all;
    std::istringstream in(testing::readFile(path));
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// Sockets that a library opened without close-on-exec (and that may still be
// closing in the background) never reach the restarted program.
TEST(Relaunch, TheRestartedProgramHoldsOnlyTheStandardDescriptors) {
    testing::TempDirectory folder;
    std::string out = folder.path() + "/probe";
    LinuxProcesses processes;
    ProcessSpec spec;
    spec.executable = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/relaunch_probe";
    spec.arguments = {out};
    auto child = processes.launch(spec, {});
    auto status = child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    auto leaked = lines(out + ".leaked");
    ASSERT_EQ(leaked.size(), 2u) << "the probe opened its socket and file";
    EXPECT_EQ(lines(out + ".held"), (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace velmora
