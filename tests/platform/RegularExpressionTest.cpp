#include <gtest/gtest.h>

#include "platform/RegularExpression.hpp"

namespace velmora {
namespace {

TEST(RegularExpression, FirstMatchGivesItsRangeAndGroups) {
    RegularExpression pattern(R"(verdict:\s*(adopt|reject)(?:\s+(\w+))?)", RegularExpression::Options::caseInsensitive);
    auto found = pattern.firstMatch("Café. VERDICT:  Adopt now, verdict: reject");
    ASSERT_TRUE(found);
    // Byte offsets: "é" takes two bytes.
    EXPECT_EQ(found->start, 7u);
    EXPECT_EQ(found->end, 26u);
    EXPECT_EQ(found->groups, (std::vector<std::string>{"Adopt", "now"}));

    // A group that took no part is empty.
    found = pattern.firstMatch("verdict: reject");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->groups, (std::vector<std::string>{"reject", ""}));

    EXPECT_FALSE(pattern.firstMatch("no verdict here"));
    EXPECT_FALSE(pattern.firstMatch(std::string("verdict: adopt \xff")));
}

}  // namespace
}  // namespace velmora
