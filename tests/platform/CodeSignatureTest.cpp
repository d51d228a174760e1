#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/Base64.hpp"
#include "platform/SignedManifest.hpp"
#include "platform/linux/Ed25519CodeSignature.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

constexpr const char* kIdentifier = "app.velmora.tavik";
constexpr const char* kExecutable = "Contents/MacOS/Tavik";

// A bundle with the executable, its Info.plist, a library the worker loads,
// a resource and a link between them, signed with the maker's key.
struct CodeSignatureTest : ::testing::Test {
    testing::TempDirectory folder;
    std::string bundle = folder.path() + "/Tavik.app";
    Ed25519KeyPair keys = generateEd25519KeyPair();

    void SetUp() override {
        ::chmod(folder.path().c_str(), 0700);
        fs::remove_all(bundle);
        writeFile(bundle + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
        writeFile(bundle + "/" + kExecutable, "#!/bin/sh\n", true);
        writeFile(bundle + "/Contents/Frameworks/libtavik.so", "library");
        writeFile(bundle + "/Contents/Resources/Model Weights/model.bin", "weights");
        fs::create_symlink("libtavik.so", bundle + "/Contents/Frameworks/libtavik.so.1");
        signTavikBundle(bundle, kIdentifier, keys.privateKey);
    }
    std::string manifestPath() const { return bundle + "/" + kTavikBundleManifestPath; }
    bool valid(const std::string& publicKey) const {
        return Ed25519CodeSignature(publicKey).isValid(bundle, kIdentifier, kExecutable);
    }
};

TEST_F(CodeSignatureTest, TheManifestNamesEveryFileWithItsDigestAndMode) {
    auto manifest = parseSignedManifest(readFile(manifestPath()));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->format, "tavik-bundle-v2");
    EXPECT_EQ(manifest->subject, kIdentifier);
    std::vector<ManifestFile> expected = {
        {"Contents/Frameworks/libtavik.so", 0644, ""},
        {"Contents/Info.plist", 0644, "c965c1043ef5b7b37f3d89f110131626e03dc385aae43b8ef790a3c7d03e4a90"},
        {"Contents/MacOS/Tavik", 0755, "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf"},
        {"Contents/Resources/Model Weights/model.bin", 0644, ""},
    };
    ASSERT_EQ(manifest->files.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(manifest->files[i].path, expected[i].path);
        EXPECT_EQ(manifest->files[i].mode, expected[i].mode) << expected[i].path;
    }
    // SHA-256 of "#!/bin/sh\n" and of the Info.plist text above.
    EXPECT_EQ(manifest->files[1].sha256, expected[1].sha256);
    EXPECT_EQ(manifest->files[2].sha256, expected[2].sha256);
}

TEST_F(CodeSignatureTest, ASignatureOfTheMakersKeyOverTheBundleIsValid) {
    EXPECT_TRUE(valid(keys.publicKey));
    EXPECT_FALSE(Ed25519CodeSignature(keys.publicKey).isValid(bundle, "com.example.other", kExecutable));
    EXPECT_FALSE(Ed25519CodeSignature(keys.publicKey).isValid(bundle, kIdentifier, "Contents/MacOS/Other"));
    EXPECT_FALSE(valid(generateEd25519KeyPair().publicKey)) << "another key";
    EXPECT_FALSE(valid("")) << "the placeholder key verifies nothing";
    EXPECT_FALSE(valid(std::string(32, '\0'))) << "a small-order key verifies nothing";
}

TEST_F(CodeSignatureTest, AnyChangeToTheBundleBreaksTheSignature) {
    testing::TempDirectory outside;
    writeFile(outside.path() + "/libevil.so", "evil");
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"executable changed", [&] { writeFile(bundle + "/" + kExecutable, "#!/bin/sh\nexit 1\n", true); }},
        {"Info.plist changed",
         [&] { writeFile(bundle + "/Contents/Info.plist", "<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>\n"); }},
        {"library changed", [&] { writeFile(bundle + "/Contents/Frameworks/libtavik.so", "librarz"); }},
        {"file added", [&] { writeFile(bundle + "/Contents/Frameworks/libextra.so", "library"); }},
        {"file added beside the manifest", [&] { writeFile(bundle + "/Contents/_CodeSignature/extra", "x"); }},
        {"file removed", [&] { fs::remove(bundle + "/Contents/Resources/Model Weights/model.bin"); }},
        {"mode changed", [&] { fs::permissions(bundle + "/Contents/Frameworks/libtavik.so", fs::perms(0755)); }},
        {"set-user-ID added", [&] { ::chmod((bundle + "/" + kExecutable).c_str(), 04755); }},
        {"absolute link out", [&] { fs::create_symlink(outside.path() + "/libevil.so", bundle + "/Contents/Frameworks/libevil.so"); }},
        {"relative link out", [&] { fs::create_symlink("../../../" + fs::path(outside.path()).filename().string(), bundle + "/Contents/Frameworks/out"); }},
        // Lexically inside, but "up" is a link to the bundle's folder, so "up/.." leaves it.
        {"link out through a link",
         [&] {
             fs::create_symlink("../..", bundle + "/Contents/Resources/up");
             fs::create_symlink("up/../x", bundle + "/Contents/Resources/escape");
         }},
        {"executable replaced by a link", [&] {
             fs::remove(bundle + "/" + kExecutable);
             fs::create_symlink("../Frameworks/libtavik.so", bundle + "/" + kExecutable);
         }},
        {"named pipe", [&] { ::mkfifo((bundle + "/Contents/Resources/pipe").c_str(), 0644); }},
        // Inside the bundle but outside Contents/, where nothing is signed.
        {"link to an unsigned file beside Contents", [&] {
             writeFile(bundle + "/payload.pth", "import evil");
             fs::create_directories(bundle + "/Contents/Resources/site-packages");
             fs::create_symlink("../../../payload.pth", bundle + "/Contents/Resources/site-packages/evil.pth");
         }},
        {"link to an unsigned folder beside Contents", [&] {
             writeFile(bundle + "/Unsigned/libevil.so", "evil");
             fs::create_symlink("../../Unsigned", bundle + "/Contents/Frameworks/Unsigned");
         }},
        {"link to the bundle's folder", [&] { fs::create_symlink("../..", bundle + "/Contents/Resources/Bundle"); }},
        {"link to Contents itself", [&] { fs::create_symlink("..", bundle + "/Contents/Resources/Contents"); }},
        {"link to the unlisted manifest",
         [&] { fs::create_symlink("../_CodeSignature/linux-manifest", bundle + "/Contents/Resources/manifest"); }},
        {"dangling link", [&] { fs::create_symlink("libnothing.so", bundle + "/Contents/Frameworks/libnothing.so.1"); }},
        {"group-writable folder", [&] { ::chmod((bundle + "/Contents/MacOS").c_str(), 0775); }},
        {"other-writable bundle folder", [&] { ::chmod(bundle.c_str(), 0757); }},
        {"other-writable folder holding the bundle", [&] { ::chmod(folder.path().c_str(), 0777); }},
        {"signed for another identifier", [&] { signTavikBundle(bundle, "com.example.other", keys.privateKey); }},
        {"manifest removed", [&] { fs::remove(manifestPath()); }},
        {"manifest cut short", [&] { writeFile(manifestPath(), readFile(manifestPath()).substr(0, 200)); }},
        {"manifest replaced by junk", [&] { writeFile(manifestPath(), std::string(2 * 1024 * 1024, 'A')); }},
    };
    for (const auto& [name, change] : changes) {
        SetUp();
        ASSERT_TRUE(valid(keys.publicKey)) << name;
        change();
        EXPECT_FALSE(valid(keys.publicKey)) << name;
    }
    // Links to listed files and to folders inside Contents/ are fine.
    SetUp();
    fs::create_symlink("../Frameworks", bundle + "/Contents/Resources/Frameworks");
    fs::create_symlink("Frameworks/libtavik.so.1", bundle + "/Contents/Resources/library");
    EXPECT_TRUE(valid(keys.publicKey));
}

// The maker's tool signs what the program accepts, with a key in PEM form.
TEST_F(CodeSignatureTest, TheSigningToolSignsABundle) {
    std::string pem = folder.path() + "/key.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + pem + "' 2>/dev/null").c_str()), 0);
    std::string tool = VELMORA_SIGN_TOOL;
    FILE* pipe = ::popen(("'" + tool + "' public-key '" + pem + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ASSERT_EQ(::pclose(pipe), 0);
    std::string text(line);
    ASSERT_EQ(text.size(), 45u);
    auto publicKey = base64Decode(text.substr(0, 44));
    ASSERT_TRUE(publicKey);
    writeFile(bundle + "/Contents/Frameworks/libnew.so", "library");
    EXPECT_FALSE(valid(*publicKey));
    std::string command = "'" + tool + "' tavik '" + bundle + "' " + kIdentifier + " '" + pem + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(valid(*publicKey));
    // A bundle holding what may not be signed is refused by the tool too.
    fs::create_symlink("/etc/passwd", bundle + "/Contents/Resources/passwd");
    EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace velmora
