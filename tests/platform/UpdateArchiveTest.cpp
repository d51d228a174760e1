#include "platform/UpdateArchive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/Error.hpp"
#include "support/TarArchive.hpp"

namespace velmora {
namespace {

// One ustar header for a file, with a correct checksum unless told otherwise.
std::string header(const std::string& name, std::size_t size, char type = '0', const char* mode = "0000755",
                   bool goodChecksum = true) {
    std::string block(512, '\0');
    name.copy(block.data(), std::min<std::size_t>(name.size(), 100));
    std::string(mode).copy(block.data() + 100, 7);
    std::snprintf(block.data() + 124, 12, "%011zo", size);
    block[156] = type;
    std::string("ustar\0" "00", 8).copy(block.data() + 257, 8);
    std::string(8, ' ').copy(block.data() + 148, 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (!goodChecksum) sum += 1;
    std::snprintf(block.data() + 148, 8, "%06o", sum);
    return block;
}

std::string file(const std::string& name, const std::string& contents, char type = '0', const char* mode = "0000755") {
    std::string padded = contents;
    padded.resize((contents.size() + 511) / 512 * 512, '\0');
    return header(name, contents.size(), type, mode) + padded;
}

const std::string kEnd(1024, '\0');

TEST(UpdateArchive, ReadsWhatTarWritesInEitherHeaderFormat) {
    for (const char* format : {"", "--format=ustar", "--format=gnu"}) {
        auto files = readUpdateArchive(testing::tarArchive(
            {{"velmora-zovovud", true, "#!/bin/sh\n"}, {"modules/web.so", false, "module"}}, format));
        ASSERT_EQ(files.size(), 2u) << format;
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        EXPECT_EQ(files[0], (UpdateArchiveFile{"modules/web.so", false, "module"})) << format;
        EXPECT_EQ(files[1], (UpdateArchiveFile{"velmora-zovovud", true, "#!/bin/sh\n"})) << format;
    }
}

TEST(UpdateArchive, RefusesAnythingButPlainFilesUnderTheFolder) {
    const std::string program = file("velmora-zovovud", "#!/bin/sh\n");
    std::string truncated = program + file("extra", std::string(2000, 'x'));
    truncated.resize(truncated.size() - 600);
    const struct {
        const char* name;
        std::string archive;
    } cases[] = {
        {"no executable", file("other", "x") + kEnd},
        {"parent folder", program + file("../escape", "x") + kEnd},
        {"absolute path", program + file("/etc/passwd", "x") + kEnd},
        {"symbolic link", program + file("link", "", '2') + kEnd},
        {"hard link", program + file("hard", "", '1') + kEnd},
        {"long name header", program + file("././@LongLink", "x", 'L') + kEnd},
        {"odd character", program + file("a b", "x") + kEnd},
        {"twice", program + program + kEnd},
        {"bad checksum", header("velmora-zovovud", 0, '0', "0000755", false) + kEnd},
        {"cut short", truncated},
        {"no end", program},
        {"not tar", std::string(4096, 'A')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        try {
            readUpdateArchive(c.archive);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.message, "The update could not be verified and was not installed.") << c.name;
        }
    }
    EXPECT_EQ(readUpdateArchive(file("./velmora-zovovud", "x", '0', "0000644") + kEnd),
              (std::vector<UpdateArchiveFile>{{"velmora-zovovud", false, "x"}}));
}

}  // namespace
}  // namespace velmora
