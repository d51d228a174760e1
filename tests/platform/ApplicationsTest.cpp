#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

TEST(LinuxApplications, FindsQuitsAndLocatesADesktopApplication) {
    testing::TestPlatform t;
    // A copy of sleep under the application's executable name.
    std::string executable = t.homePath() + "/VelmoraFakeApp";
    std::filesystem::copy_file("/bin/sleep", executable);
    DesktopApplicationTable table{{"app.velmora.fake", {{"velmora-fake.desktop"}, {"VelmoraFakeApp"}}}};
    LinuxApplications applications(t.processes, t.environment, table);

    EXPECT_TRUE(applications.runningApplications("app.velmora.fake").empty());
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = {"60"};
    auto child = t.processes.launch(spec, {});
    ASSERT_TRUE(testing::waitUntil([&] { return applications.runningApplications("app.velmora.fake").size() == 1; }));
    auto running = applications.runningApplications("app.velmora.fake").front();
    EXPECT_EQ(running.pid, child->pid());
    EXPECT_TRUE(applications.isRunning(running));
    EXPECT_TRUE(applications.runningApplications("app.velmora.other").empty());

    EXPECT_TRUE(applications.terminate(running));
    ASSERT_TRUE(child->waitForExit(std::chrono::seconds(20)));
    EXPECT_FALSE(applications.isRunning(running));
    EXPECT_TRUE(applications.runningApplications("app.velmora.fake").empty());

    t.environment.set("XDG_DATA_HOME", t.homePath() + "/data");
    t.environment.set("XDG_DATA_DIRS", t.homePath() + "/none");
    EXPECT_EQ(applications.applicationLocation("app.velmora.fake"), std::nullopt);
    testing::writeFile(t.homePath() + "/data/applications/velmora-fake.desktop", "[Desktop Entry]\n");
    EXPECT_EQ(applications.applicationLocation("app.velmora.fake"),
              t.homePath() + "/data/applications/velmora-fake.desktop");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The app's own activation is used only where its desktop entry offers it.
TEST(LinuxApplications, DesktopEntryNamesItsDBusActivationOnlyWhenItOffersIt) {
    testing::TempDirectory folder;
    struct Case {
        const char* file;
        const char* content;
        const char* expected;
    } cases[] = {
        {"com.example.Claude.desktop", "[Desktop Entry]\nName=Claude\nDBusActivatable=true\n", "com.example.Claude"},
        {"com.example.Spaced.desktop", "[Desktop Entry]\r\nDBusActivatable = true\r\n", "com.example.Spaced"},
        {"com.example.Off.desktop", "[Desktop Entry]\nDBusActivatable=false\n", ""},
        {"com.example.Other.desktop", "[Desktop Entry]\nName=x\n[Desktop Action new]\nDBusActivatable=true\n", ""},
        {"com.example.Prefix.desktop", "[Desktop Entry]\nDBusActivatableX=true\n", ""},
        {"claude-desktop.desktop", "[Desktop Entry]\nDBusActivatable=true\n", ""},
        {"com.example.9lives.desktop", "[Desktop Entry]\nDBusActivatable=true\n", ""},
        {"com.example.NoSuffix", "[Desktop Entry]\nDBusActivatable=true\n", ""},
    };
    for (const auto& c : cases) {
        std::string path = folder.path() + "/applications/" + c.file;
        testing::writeFile(path, c.content);
        EXPECT_EQ(dbusActivationName(path), c.expected) << c.file;
    }
    EXPECT_EQ(dbusActivationName(folder.path() + "/applications/missing.desktop"), "");
}

}  // namespace
}  // namespace velmora
