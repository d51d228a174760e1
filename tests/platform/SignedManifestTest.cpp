#include <gtest/gtest.h>

#include <functional>

#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/Error.hpp"
#include "platform/SignedManifest.hpp"
#include "platform/linux/Ed25519CodeSignature.hpp"

namespace velmora {
namespace {

const std::string kDigestA = sha256Hex("a");
const std::string kDigestB = sha256Hex("b");

std::string body() {
    return manifestText(kUpdateManifestFormat, "1.2.0",
                        {{"velmora-zovovud", 0755, kDigestA}, {"lib/module.so", 0644, kDigestB}});
}

TEST(SignedManifest, WritesSortedLinesAndReadsThemBack) {
    Ed25519KeyPair keys = generateEd25519KeyPair();
    std::string text = body();
    EXPECT_EQ(text, "velmora-update-v1\nversion 1.2.0\n0644 " + kDigestB + " lib/module.so\n0755 " + kDigestA +
                        " velmora-zovovud\n");
    std::string signedText = signedManifestText(text, signEd25519(keys.privateKey, text));
    auto manifest = verifiedManifest(signedText, kUpdateManifestFormat, keys.publicKey);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->subject, "1.2.0");
    EXPECT_EQ(manifest->signedText, text);
    ASSERT_TRUE(manifest->find("velmora-zovovud"));
    EXPECT_EQ(manifest->find("velmora-zovovud")->mode, 0755u);
    EXPECT_EQ(manifest->find("lib/module.so")->sha256, kDigestB);
    EXPECT_FALSE(manifest->find("lib"));

    EXPECT_FALSE(verifiedManifest(signedText, kTavikBundleManifestFormat, keys.publicKey)) << "another format";
    EXPECT_FALSE(verifiedManifest(signedText, kUpdateManifestFormat, generateEd25519KeyPair().publicKey));
    std::string altered = signedText;
    altered.replace(altered.find("1.2.0"), 5, "9.9.9");
    EXPECT_TRUE(parseSignedManifest(altered));
    EXPECT_FALSE(verifiedManifest(altered, kUpdateManifestFormat, keys.publicKey)) << "the version is signed";
}

TEST(SignedManifest, RefusesAnythingButTheOneForm) {
    const std::string signature = "ed25519 " + base64Encode(std::string(64, 'x')) + "\n";
    const std::string head = "velmora-update-v1\nversion 1.2.0\n";
    const std::string line = "0755 " + kDigestA + " velmora-zovovud\n";
    ASSERT_TRUE(parseSignedManifest(head + line + signature));
    // The same bytes with bits set that the padding leaves unused.
    std::string loose = base64Encode(std::string(64, 'x'));
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    loose[85] = alphabet[alphabet.find(loose[85]) | 1];
    ASSERT_EQ(base64Decode(loose), std::string(64, 'x'));
    const std::pair<const char*, std::string> bad[] = {
        {"empty", ""},
        {"unknown format", "velmora-update-v9\nversion 1.2.0\n" + line + signature},
        {"wrong subject key", "velmora-update-v1\nidentifier 1.2.0\n" + line + signature},
        {"subject with a space", "velmora-update-v1\nversion 1.2 .0\n" + line + signature},
        {"empty subject", "velmora-update-v1\nversion \n" + line + signature},
        {"no files", head + signature},
        {"no signature", head + line},
        {"CR line ends", "velmora-update-v1\r\nversion 1.2.0\r\n" + line + signature},
        {"blank line", head + "\n" + line + signature},
        {"after the signature", head + line + signature + line},
        {"no final LF", head + line + signature.substr(0, signature.size() - 1)},
        {"short signature", head + line + "ed25519 " + base64Encode(std::string(63, 'x')) + "\n"},
        {"signature not canonical", head + line + "ed25519 " + loose + "\n"},
        {"three-digit mode", head + "755 " + kDigestA + "  velmora-zovovud\n" + signature},
        {"set-user-ID mode", head + "4755 " + kDigestA + " velmora-zovovud\n" + signature},
        {"group-writable mode", head + "0775 " + kDigestA + " velmora-zovovud\n" + signature},
        {"other-writable mode", head + "0757 " + kDigestA + " velmora-zovovud\n" + signature},
        {"writable by all", head + "0777 " + kDigestA + " velmora-zovovud\n" + signature},
        {"octal digit 8", head + "0785 " + kDigestA + " velmora-zovovud\n" + signature},
        {"upper-case digest", head + "0755 " + std::string(64, 'A') + " velmora-zovovud\n" + signature},
        {"short digest", head + "0755 " + kDigestA.substr(1) + " velmora-zovovud\n" + signature},
        {"two spaces", head + "0755  " + kDigestA + " velmora-zovovud\n" + signature},
        {"absolute path", head + "0755 " + kDigestA + " /velmora-zovovud\n" + signature},
        {"parent component", head + "0755 " + kDigestA + " a/../velmora-zovovud\n" + signature},
        {"dot component", head + "0755 " + kDigestA + " ./velmora-zovovud\n" + signature},
        {"empty component", head + "0755 " + kDigestA + " a//b\n" + signature},
        {"trailing slash", head + "0755 " + kDigestA + " a/\n" + signature},
        {"control character", head + "0755 " + kDigestA + " a\tb\n" + signature},
        {"non-ASCII", head + "0755 " + kDigestA + " caf\xc3\xa9\n" + signature},
        {"out of order", head + line + "0644 " + kDigestB + " lib/module.so\n" + signature},
        {"path twice", head + line + line + signature},
        {"too long", head + line + std::string(kMaxManifestBytes, 'x') + signature},
    };
    for (const auto& [name, text] : bad) EXPECT_FALSE(parseSignedManifest(text)) << name;
}

TEST(SignedManifest, TheWriterRefusesWhatTheReaderWould) {
    const std::pair<const char*, std::function<std::string()>> bad[] = {
        {"unknown format", [] { return manifestText("other", "1.0", {{"a", 0644, kDigestA}}); }},
        {"bad subject", [] { return manifestText(kTavikBundleManifestFormat, "a b", {{"a", 0644, kDigestA}}); }},
        {"no files", [] { return manifestText(kUpdateManifestFormat, "1.0", {}); }},
        {"bad path", [] { return manifestText(kUpdateManifestFormat, "1.0", {{"../a", 0644, kDigestA}}); }},
        {"twice", [] { return manifestText(kUpdateManifestFormat, "1.0", {{"a", 0644, kDigestA}, {"a", 0644, kDigestB}}); }},
        {"bad mode", [] { return manifestText(kUpdateManifestFormat, "1.0", {{"a", 01644, kDigestA}}); }},
        {"group-writable mode", [] { return manifestText(kUpdateManifestFormat, "1.0", {{"a", 0664, kDigestA}}); }},
        {"bad digest", [] { return manifestText(kUpdateManifestFormat, "1.0", {{"a", 0644, "00"}}); }},
    };
    for (const auto& [name, write] : bad) EXPECT_THROW(write(), Error) << name;
}

}  // namespace
}  // namespace velmora
