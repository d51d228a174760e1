#include <gtest/gtest.h>

#include "platform/PropertyList.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(PropertyList, ReadsDictionariesAndRefusesEverythingElse) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<nlohmann::json> expected;
    };
    std::string deepArrays;
    for (int i = 0; i < 20000; ++i) deepArrays += "<array>";
    for (int i = 0; i < 20000; ++i) deepArrays += "</array>";
    const Case cases[] = {
        {"XML dictionary",
         xml("<dict><key>inferenceProvider</key><string>gateway</string><key>n</key><integer>3</integer>"
             "<key>on</key><true/><key>list</key><array><real>1.5</real><data>AAE=</data></array>"
             "<key>negative</key><integer>-3</integer></dict>"),
         nlohmann::json{{"inferenceProvider", "gateway"}, {"n", 3}, {"on", true}, {"list", {1.5, "AAE="}}, {"negative", -3}}},
        {"binary dictionary",
         std::string("bplist00\xD1\x01\x02\x51k\x51v\x08\x0b\x0d", 18) + std::string(6, '\0') + "\x01\x01" +
             std::string(7, '\0') + "\x03" + std::string(8, '\0') + std::string(7, '\0') + "\x0f",
         nlohmann::json{{"k", "v"}}},
        {"array root", xml("<array><string>x</string></array>"), std::nullopt},
        {"string root", xml("<string>x</string>"), std::nullopt},
        {"not a property list", "inferenceProvider=gateway\n", std::nullopt},
        {"truncated XML", xml("<dict><key>inferenceProvider</key><string>gate").substr(0, 70), std::nullopt},
        {"truncated binary", std::string("bplist00\xD1\x01\x02", 11), std::nullopt},
        {"empty file", "", std::nullopt},
        {"deeply nested", xml("<dict><key>a</key>" + deepArrays + "</dict>"), std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDirectory folder;
        std::string path = folder.path() + "/preferences.plist";
        testing::writeFile(path, c.content);
        auto value = readPropertyListDictionary(path);
        if (std::string(c.name) == "deeply nested") {
            // Either refused or read with the deep part cut off; never a crash.
            EXPECT_TRUE(!value || value->is_object()) << c.name;
            continue;
        }
        EXPECT_EQ(value, c.expected) << c.name;
    }
}

TEST(PropertyList, MissingAndOversizedFilesCountAsAbsent) {
    testing::TempDirectory folder;
    EXPECT_EQ(readPropertyListDictionary(folder.path() + "/missing.plist"), std::nullopt);
    std::string path = folder.path() + "/large.plist";
    testing::writeFile(path, xml("<dict><key>k</key><string>" + std::string(2000, 'v') + "</string></dict>"));
    EXPECT_EQ(readPropertyListDictionary(path, 1000), std::nullopt);
    EXPECT_TRUE(readPropertyListDictionary(path, 4000).has_value());
}

}  // namespace
}  // namespace velmora
