#include <gtest/gtest.h>

#include "platform/RegularExpression.hpp"

namespace velmora {
namespace {

TEST(RegularExpressionFirstMatch, GivesTheWholeMatchThenEachGroup) {
    RegularExpression time(R"((?:until|resets? at)\s+(\d{1,2}):(\d{2})\s*([ap]m)?)",
                           RegularExpression::Options::caseInsensitive);
    EXPECT_EQ(time.firstMatch("out UNTIL 5:30 PM, or until 6:00 am"),
              (std::vector<std::string>{"UNTIL 5:30 PM", "5", "30", "PM"}));
    // A group that took no part reads as empty.
    EXPECT_EQ(time.firstMatch("resets at 17:05"), (std::vector<std::string>{"resets at 17:05", "17", "05", ""}));
    EXPECT_EQ(time.firstMatch("no time here"), std::nullopt);
    EXPECT_EQ(time.firstMatch("until 5:30 \xff pm"), std::nullopt);
}

}  // namespace
}  // namespace velmora
