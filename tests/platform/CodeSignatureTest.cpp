#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Base64.hpp"
#include "platform/linux/Ed25519CodeSignature.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::readFile;
using testing::writeFile;

constexpr const char* kIdentifier = "app.velmora.tavik";
constexpr const char* kExecutable = "Contents/MacOS/Tavik";

struct CodeSignatureTest : ::testing::Test {
    testing::TempDirectory folder;
    std::string bundle = folder.path() + "/Tavik.app";
    Ed25519KeyPair keys = generateEd25519KeyPair();

    void SetUp() override {
        writeFile(bundle + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
        writeFile(bundle + "/" + kExecutable, "#!/bin/sh\n", true);
        sign(keys.privateKey);
    }
    void sign(const std::string& privateKey, const std::string& identifier = kIdentifier) {
        auto manifest = Ed25519CodeSignature::manifest(bundle, identifier, kExecutable);
        writeFile(signaturePath(), base64Encode(signEd25519(privateKey, manifest.value())) + "\n");
    }
    std::string signaturePath() const { return bundle + "/Contents/_CodeSignature/linux-signature"; }
    bool valid(const std::string& publicKey) const {
        return Ed25519CodeSignature(publicKey).isValid(bundle, kIdentifier, kExecutable);
    }
};

TEST_F(CodeSignatureTest, TheManifestBindsIdentifierExecutableAndInfoPlist) {
    EXPECT_EQ(Ed25519CodeSignature::manifest(bundle, kIdentifier, kExecutable),
              std::string("tavik-bundle-v1\napp.velmora.tavik\n") +
                  // SHA-256 of "#!/bin/sh\n" and of the Info.plist text above.
                  "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf\n"
                  "c965c1043ef5b7b37f3d89f110131626e03dc385aae43b8ef790a3c7d03e4a90\n");
}

TEST_F(CodeSignatureTest, ASignatureOfTheMakersKeyOverTheBundleIsValid) {
    EXPECT_TRUE(valid(keys.publicKey));
    EXPECT_FALSE(Ed25519CodeSignature(keys.publicKey).isValid(bundle, "com.example.other", kExecutable));
    EXPECT_FALSE(valid(generateEd25519KeyPair().publicKey)) << "another key";
    EXPECT_FALSE(valid("")) << "the placeholder key verifies nothing";
    EXPECT_FALSE(valid(std::string(32, '\0'))) << "a small-order key verifies nothing";
}

TEST_F(CodeSignatureTest, AnyChangeToTheBundleBreaksTheSignature) {
    const std::function<void()> changes[] = {
        [&] { writeFile(bundle + "/" + kExecutable, "#!/bin/sh\nexit 1\n", true); },
        [&] { writeFile(bundle + "/Contents/Info.plist", "<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>\n"); },
        [&] { sign(keys.privateKey, "com.example.other"); },
        [&] { std::filesystem::remove(signaturePath()); },
        [&] { writeFile(signaturePath(), "not base64!\n"); },
        [&] { writeFile(signaturePath(), base64Encode(std::string(63, 'x'))); },
        [&] { writeFile(signaturePath(), std::string(8192, 'A')); },
    };
    int index = 0;
    for (const auto& change : changes) {
        SetUp();
        ASSERT_TRUE(valid(keys.publicKey));
        change();
        EXPECT_FALSE(valid(keys.publicKey)) << "change " << index++;
    }
}

}  // namespace
}  // namespace velmora
