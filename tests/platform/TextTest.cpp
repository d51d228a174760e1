#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/Base64.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Text.hpp"
#include "platform/Time.hpp"

namespace velmora {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(trimmed("  word \n\n"), "word");
    EXPECT_EQ(trimmed("\u2003\u00a0caf\u00e9\u2028\r\n"), "caf\u00e9");
    EXPECT_EQ(trimmed("a  b"), "a  b");
    EXPECT_EQ(trimmed(" \t\n "), "");
    EXPECT_TRUE(isBlank("\u3000\n"));
    EXPECT_FALSE(isValidUTF8("\xff"));
    EXPECT_TRUE(isValidUTF8("caf\u00e9"));
}

TEST(Text, CountsAndCutsUserPerceivedCharacters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
    const std::string accented = "e\u0301";                                      // e + combining acute
    const std::string text = family + accented + "xyz";
    EXPECT_EQ(graphemeCount(text), 5u);
    EXPECT_EQ(graphemePrefix(text, 1), family);
    EXPECT_EQ(graphemePrefix(text, 2), family + accented);
    EXPECT_EQ(graphemePrefix(text, 10), text);
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(graphemePrefix(std::string(300, 'a'), 120), std::string(120, 'a'));
}

TEST(Text, ComparesWithoutCase) {
    EXPECT_TRUE(containsCaseInsensitive("Model: GPT-5 \u00b7 High", "gpt-5 \u00b7 high"));
    EXPECT_FALSE(containsCaseInsensitive("abc", "abd"));
}

TEST(Base64, EncodesDecodesAndMakesURLSafeUnpaddedText) {
    EXPECT_EQ(base64Encode("\xfb\xff\xfe"), "+//+");
    EXPECT_EQ(base64URLUnpadded("\xfb\xff\xfe"), "-__-");
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    EXPECT_EQ(base64URLUnpadded("ab"), "YWI");
    EXPECT_EQ(base64Decode("YWI="), std::optional<std::string>("ab"));
    EXPECT_EQ(base64Decode("YQ=="), std::optional<std::string>("a"));
    EXPECT_EQ(base64Decode(""), std::optional<std::string>(""));
    EXPECT_EQ(base64Decode("Y!=="), std::nullopt);
    EXPECT_EQ(base64Decode("abc"), std::nullopt);
    std::string bytes = secureRandomBytes(24);
    EXPECT_EQ(bytes.size(), 24u);
    EXPECT_EQ(base64URLUnpadded(bytes).size(), 32u);
}

TEST(Identifiers, UUIDsAreUpperCaseVersionFourAndDistinct) {
    std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto uuid = uuidString();
        EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Time, FormatsUTCWithoutFractionsAndParsesBack) {
    auto time = std::chrono::system_clock::from_time_t(1'765'551'491) + std::chrono::milliseconds(789);
    EXPECT_EQ(iso8601(time), "2025-12-12T14:58:11Z");
    EXPECT_EQ(parseISO8601("2025-12-12T14:58:11Z"), std::chrono::system_clock::from_time_t(1'765'551'491));
    EXPECT_EQ(parseISO8601("2025-12-12T15:58:11.250+01:00"),
              std::chrono::system_clock::from_time_t(1'765'551'491));
    EXPECT_EQ(parseISO8601("yesterday"), std::nullopt);
    EXPECT_EQ(parseISO8601("2025-12-12T14:58:11"), std::nullopt);
}

}  // namespace
}  // namespace velmora
