#include <gtest/gtest.h>

#include "chat/TavikInstallation.hpp"
#include "support/FakeTavik.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::makeTavikBundle;

TEST(TavikVersionTest, DigitRunsCompareByValueOtherCharactersByCodePoint) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"0.10.0", "0.2.0", 1}, {"0.1.9", "0.2.0", -1}, {"0.2.0", "0.2.0", 0}, {"0.2", "0.2.0", -1},
        {"0.2.1", "0.2.0", 1},  {"1.0", "0.99.99", 1},  {"0.02.0", "0.2.0", 0}, {"0.2.0b", "0.2.0", 1},
        {"0.2.0-beta", "0.2.0.1", -1}, {"99999999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        int result = compareVersions(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

struct TavikInstallationTest : ::testing::Test {
    testing::TempDirectory folder;
    Ed25519KeyPair keys = generateEd25519KeyPair();
    Ed25519CodeSignature signature{keys.publicKey};
    std::string first = folder.path() + "/first/Tavik.app";
    std::string second = folder.path() + "/second/Tavik.app";

    std::optional<std::string> accepted(const CodeSignature& check) {
        return acceptedTavikExecutable({first, second}, check, constants::kTavikBundleIdentifier);
    }
};

TEST_F(TavikInstallationTest, VersionsFromZeroPointTwoAreAccepted) {
    const std::pair<const char*, bool> cases[] = {{"0.1.9", false}, {"0.2.0", true}, {"0.10.0", true}};
    for (const auto& [version, accept] : cases) {
        makeTavikBundle(first, version, keys.privateKey);
        EXPECT_EQ(accepted(signature), accept ? std::optional(first + "/Contents/MacOS/Tavik") : std::nullopt) << version;
    }
}

TEST_F(TavikInstallationTest, ABundleFailingItsSignatureIsSkippedForTheNextCandidate) {
    Ed25519KeyPair stranger = generateEd25519KeyPair();
    makeTavikBundle(first, "0.10.0", stranger.privateKey);
    makeTavikBundle(second, "0.2.0", keys.privateKey);
    EXPECT_EQ(accepted(signature), second + "/Contents/MacOS/Tavik");

    // A module slipped into the first bundle after signing fails it too.
    makeTavikBundle(first, "0.10.0", keys.privateKey);
    testing::writeFile(first + "/Contents/Frameworks/libextra.so", "module");
    EXPECT_EQ(accepted(signature), second + "/Contents/MacOS/Tavik");

    // The program's own key is a placeholder until the maker supplies one: nothing verifies.
    EXPECT_EQ(accepted(*makeTavikCodeSignature()), std::nullopt);
}

TEST_F(TavikInstallationTest, ABundleOfAnotherIdentifierOrWithoutAnExecutableIsSkipped) {
    makeTavikBundle(first, "0.2.0", keys.privateKey, "com.example.other");
    EXPECT_EQ(accepted(signature), std::nullopt);

    makeTavikBundle(first, "0.2.0", keys.privateKey);
    std::filesystem::permissions(first + "/Contents/MacOS/Tavik", std::filesystem::perms::owner_read);
    EXPECT_EQ(accepted(signature), std::nullopt);
}

}  // namespace
}  // namespace velmora
