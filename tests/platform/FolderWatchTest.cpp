#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/linux/InotifyFolderWatcher.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

// A folder that does not exist yet is watched from its parent, and what is
// written in it once it appears is seen too.
TEST(InotifyFolderWatcher, SeesAFileWrittenInAFolderMadeAfterTheWatchBegan) {
    testing::TempDirectory home;
    const std::string folder = home.path() + "/.local/bin";
    std::atomic<int> changes{0};
    std::atomic<bool> seen{false};
    InotifyFolderWatcher watcher;
    auto watch = watcher.watch({folder}, [&] {
        ++changes;
        if (std::filesystem::exists(folder + "/pallas")) seen = true;
    });
    std::filesystem::create_directories(folder);
    // Its appearance was reported, so the folder itself is watched from then on.
    ASSERT_TRUE(testing::waitUntil([&] { return changes > 0; }, 60));
    testing::writeFile(folder + "/pallas", "#!/bin/sh\n", true);
    ASSERT_TRUE(testing::waitUntil([&] { return seen.load(); }, 60));

    // Once the watch is gone nothing more is reported: by the time a second
    // watch on the same folder has seen the writes, the first would have too.
    watch.reset();
    int before = changes;
    std::atomic<bool> sentinelSaw{false};
    auto sentinel = watcher.watch({folder}, [&] {
        if (!std::filesystem::exists(folder + "/other")) sentinelSaw = true;
    });
    testing::writeFile(folder + "/other", "x");
    std::filesystem::remove(folder + "/other");
    ASSERT_TRUE(testing::waitUntil([&] { return sentinelSaw.load(); }, 60));
    EXPECT_EQ(changes, before);
}

// While "~/.velmora" is missing the home folder is watched in its place:
// only the way down to it counts, not every dotfile the member's programs write.
TEST(InotifyFolderWatcher, AParentWatchedInsteadOfAMissingFolderReportsOnlyTheWayToIt) {
    const std::vector<std::string> folders{"/home/m/.velmora", "/home/m/.velmora-codex", "/home/m/.local/bin"};
    const struct {
        const char* watched;
        const char* name;
        bool concerns;
    } cases[] = {
        {"/home/m", ".velmora", true},
        {"/home/m", ".velmora-codex", true},
        {"/home/m", ".local", true},
        {"/home/m", ".bash_history", false},
        {"/home/m", ".velmora.tmp", false},
        {"/home/m", "", false},
        {"/home/m/.local", "bin", true},
        {"/home/m/.local", "share", false},
        {"/home/m/.local/bin", "pallas", true},
        {"/home/m/.velmora", "credentials", true},
        {"/", "home", true},
        {"/", "tmp", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InotifyFolderWatcher::concerns(c.watched, c.name, folders), c.concerns) << c.watched << " " << c.name;
    }
}

}  // namespace
}  // namespace velmora
