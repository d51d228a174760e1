#include <gtest/gtest.h>

#include <string>

#include "platform/Json.hpp"

namespace velmora {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(UntrustedJson, RefusesNestingDeeperThanTheLimitWithoutBuildingIt) {
    EXPECT_TRUE(parseUntrustedJson(nested(kMaximumJsonDepth)).has_value());
    EXPECT_FALSE(parseUntrustedJson(nested(kMaximumJsonDepth + 1)).has_value());
    // Deep enough to overflow a stack if it were ever copied or dumped.
    std::string deep = R"({"id":1,"method":"device.chatgpt.read","params":{"runId":)" + nested(100000) + "}}";
    EXPECT_FALSE(parseUntrustedJson(deep).has_value());
    EXPECT_TRUE(untrustedJson(deep).is_discarded());
    EXPECT_FALSE(parseUntrustedJsonObject(deep).has_value());
}

TEST(UntrustedJson, CountsOnlyBracketsOutsideStrings) {
    std::string brackets(1000, '[');
    auto value = parseUntrustedJsonObject(R"({"text":")" + brackets + R"(\"["})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["text"].get<std::string>(), brackets + "\"[");
}

TEST(UntrustedJson, RefusesWhatIsNotJsonOrNotAnObject) {
    for (const char* text : {"", "{", "{\"a\":}", "nul", "{} {}", "\xff"}) {
        EXPECT_FALSE(parseUntrustedJson(text).has_value()) << text;
    }
    EXPECT_TRUE(parseUntrustedJson("[1]").has_value());
    EXPECT_FALSE(parseUntrustedJsonObject("[1]").has_value());
    EXPECT_TRUE(parseUntrustedJsonObject(R"({"a":[{"b":null}]})").has_value());
}

}  // namespace
}  // namespace velmora
