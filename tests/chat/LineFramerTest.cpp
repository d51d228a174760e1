#include <gtest/gtest.h>

#include <vector>

#include "chat/LineFramer.hpp"

namespace velmora {
namespace {

struct Fed {
    std::vector<std::string> lines;
    std::vector<bool> withinLimit;
};

Fed feed(std::size_t limit, const std::vector<std::string>& chunks) {
    LineFramer framer(limit);
    Fed fed;
    for (const auto& chunk : chunks) {
        fed.withinLimit.push_back(framer.append(chunk, [&](std::string_view line) { fed.lines.emplace_back(line); }));
        EXPECT_LE(framer.buffered(), limit);
    }
    return fed;
}

TEST(LineFramer, SplitsLinesAcrossChunksWithinItsLimit) {
    auto fed = feed(100, {"{\"a\"", ":1}\n{\"b\":2}\n{", "\"c\"", ":3}\n\n"});
    EXPECT_EQ(fed.lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", ""}));

    // A line that outgrows the limit is dropped whole, the next one kept.
    fed = feed(10, {"12345", "678901", "234\nok\n", "0123456789AB\nlast\n"});
    EXPECT_EQ(fed.lines, (std::vector<std::string>{"ok", "last"}));
    EXPECT_EQ(fed.withinLimit, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace velmora
