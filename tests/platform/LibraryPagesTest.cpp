#include <gtest/gtest.h>

#include <string>

#include "platform/linux/LibraryPages.hpp"

namespace velmora {
namespace {

// Four mappings of one library as the loader lays it out (headers, code,
// read-only data, relocated data made read-only, data), another library's
// code, and an anonymous mapping.
constexpr const char* kSmaps =
    "7f0000000000-7f0000001000 r--p 00000000 fe:00 42   /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.17.7\n"
    "Size:                  4 kB\n"
    "Rss:                   4 kB\n"
    "Private_Dirty:         0 kB\n"
    "Anonymous:             0 kB\n"
    "VmFlags: rd mr mw me sd\n"
    "7f0000001000-7f0000400000 r-xp 00001000 fe:00 42   /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.17.7\n"
    "Size:               4088 kB\n"
    "Private_Dirty:         0 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000400000-7f0000500000 r--p 00400000 fe:00 42   /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.17.7\n"
    "Private_Dirty:         0 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000500000-7f0000510000 r--p 00500000 fe:00 42   /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.17.7\n"
    "Private_Dirty:        64 kB\n"
    "Anonymous:            64 kB\n"
    "7f0000510000-7f0000512000 rw-p 00510000 fe:00 42   /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.17.7\n"
    "Private_Dirty:         0 kB\n"
    "Anonymous:             0 kB\n"
    "7f0001000000-7f0001100000 r-xp 00001000 fe:00 43   /usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32\n"
    "Private_Dirty:         0 kB\n"
    "Anonymous:             0 kB\n"
    "7f0002000000-7f0002100000 r-xp 00000000 00:00 0\n"
    "Anonymous:             0 kB\n"
    "7f0003000000-7f0003100000 r-xp 00001000 fe:00 44   /opt/libwebkit2gtk-copies/libother.so\n"
    "Anonymous:             0 kB\n"
    "7f0004000000-7f0004010000 r-xp 00001000 fe:00 45   /usr/lib/x86_64-linux-gnu/libflite_cmu_us_kal.so.2.2\n"
    "Anonymous:             0 kB\n";

TEST(LibraryPages, OnlyCleanReadOnlyMappingsOfTheNamedLibrariesAreChosen) {
    auto chosen = cleanLibraryMappings(kSmaps, {"libwebkit2gtk-", "libflite"});
    std::vector<AddressRange> expected{
        {0x7f0000000000, 0x7f0000001000},  // headers
        {0x7f0000001000, 0x7f0000400000},  // code
        {0x7f0000400000, 0x7f0000500000},  // read-only data
        // not the relocated data (copied on write), nor the writable data
        {0x7f0004000000, 0x7f0004010000},
    };
    EXPECT_EQ(chosen, expected);

    EXPECT_TRUE(cleanLibraryMappings(kSmaps, {}).empty());
    EXPECT_TRUE(cleanLibraryMappings(kSmaps, {""}).empty());
    // Cut short, malformed or empty: nothing is chosen that was not seen whole.
    for (std::string_view text : {std::string_view(""), std::string_view("garbage\n-\n"),
                                  std::string_view("7f0000001000-7f0000000000 r-xp 0 fe:00 42 /x/libwebkit2gtk-4.1.so\n"),
                                  std::string_view("zz-7f00 r-xp 0 fe:00 42 /x/libwebkit2gtk-4.1.so\n"),
                                  std::string_view("7f0000001000-7f0000002000 r-xp 0 fe:00 42 /x/libwebkit2gtk-4.1.so\n"
                                                   "Anonymous: many kB\n"),
                                  std::string_view("7f0000001000-7f0000002000 r-xp 0 fe:00 42 /x/libwebkit2gtk-4.1.so\n"
                                                   "Rss: 4 kB\n")}) {
        EXPECT_TRUE(cleanLibraryMappings(text, {"libwebkit2gtk-"}).empty()) << text;
    }
}

// The process's own code: the pass runs and leaves it working.
TEST(LibraryPages, HandingBackThisProcesssCodeLeavesItRunning) {
    EXPECT_GT(handBackCleanLibraryPages({"libstdc++"}), 0u);
    EXPECT_EQ(std::to_string(42), "42");
}

}  // namespace
}  // namespace velmora
