#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Error.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, CreatesFoldersAndFilesWithTheirModesAndReplacesContent) {
    testing::TempDirectory temp;
    LinuxFileSystem files;
    std::string folder = temp.path() + "/a/b";
    std::string path = folder + "/state.json";
    ::umask(022);
    files.writeFileAtomically(path, "first", 0600, 0700);
    EXPECT_EQ(testing::readFile(path), "first");
    EXPECT_EQ(testing::fileMode(path), 0600u);
    EXPECT_EQ(testing::fileMode(folder), 0700u);
    EXPECT_EQ(testing::fileMode(temp.path() + "/a"), 0700u);

    files.writeFileAtomically(path, "second", 0600, 0700);
    EXPECT_EQ(testing::readFile(path), "second");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"state.json"});
}

// A per-request record named after a long request id: the Base64 of 180
// characters is 240 bytes, plus ".json", close to the 255-byte limit.
TEST(AtomicWrite, NamesNearTheFileNameLimitAreWritable) {
    testing::TempDirectory temp;
    LinuxFileSystem files;
    std::string path = temp.path() + "/" + std::string(250, 'r') + ".json";
    files.writeFileAtomically(path, "{}", 0600, 0700);
    EXPECT_EQ(testing::readFile(path), "{}");
    EXPECT_EQ(entries(temp.path()).size(), 1u);
}

TEST(AtomicWrite, FailureThrowsAndLeavesNoTemporaryBehind) {
    testing::TempDirectory temp;
    LinuxFileSystem files;
    // The target is a non-empty folder: the final rename fails.
    std::string path = temp.path() + "/occupied";
    testing::writeFile(path + "/inside", "x");
    EXPECT_THROW(files.writeFileAtomically(path, "data", 0600, 0700), Error);
    EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"occupied"});
}

// The name appears with the whole content or not at all, and only once.
TEST(ExclusiveCreation, CreatesWholeFilesOnceAndLeavesNoTemporaryBehind) {
    testing::TempDirectory temp;
    LinuxFileSystem files;
    std::string path = temp.path() + "/lease.json";
    ::umask(022);
    EXPECT_EQ(files.createFileExclusively(path, "first", 0600), ExclusiveCreation::created);
    EXPECT_EQ(testing::readFile(path), "first");
    EXPECT_EQ(testing::fileMode(path), 0600u);
    EXPECT_EQ(files.createFileExclusively(path, "second", 0600), ExclusiveCreation::exists);
    EXPECT_EQ(testing::readFile(path), "first");
    EXPECT_EQ(files.createFileExclusively(temp.path() + "/missing/lease.json", "x", 0600), ExclusiveCreation::failed);
    EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"lease.json"});
}

TEST(FileSystem, ProbesReadsRemovesAndMoves) {
    testing::TempDirectory temp;
    LinuxFileSystem files;
    std::string tool = temp.path() + "/tool";
    std::string data = temp.path() + "/data";
    testing::writeFile(tool, "#!/bin/sh\n", true);
    testing::writeFile(data, "bytes\0more", false);
    EXPECT_TRUE(files.isExecutable(tool));
    EXPECT_FALSE(files.isExecutable(data));
    EXPECT_FALSE(files.isExecutable(temp.path()));
    EXPECT_TRUE(files.isDirectory(temp.path()));
    EXPECT_EQ(files.readFile(data), std::optional<std::string>("bytes"));
    EXPECT_EQ(files.readFile(temp.path() + "/missing"), std::nullopt);
    files.moveFile(data, temp.path() + "/moved");
    EXPECT_FALSE(files.exists(data));
    EXPECT_TRUE(files.removeFile(temp.path() + "/moved"));
    EXPECT_TRUE(files.removeFile(temp.path() + "/moved"));
    EXPECT_THROW(files.moveFile(temp.path() + "/missing", data), Error);
}

}  // namespace
}  // namespace velmora
