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

}  // namespace
}  // namespace velmora
