#include <gtest/gtest.h>
#include <sys/stat.h>

#include "remote/VelmoraLocalRuntime.hpp"
#include "remote/VelmoraProviderConfig.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::TestPlatform;

const std::string kBase = "https://velmora.test";
const std::string kBlock =
    "  velmora:\n"
    "    api: \"https://velmora.test/api/cli/v1/pallas\"\n"
    "    key_env: \"VELMORA_PALLAS_API_KEY\"\n"
    "    transport: chat_completions\n";

TEST(UpsertVelmoraProvider, SetsTheEntryAndLeavesEveryOtherLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", "providers:\n" + kBlock},
        {"no providers, trailing blank lines", "model: x\n\n \t\n", "model: x\n\nproviders:\n" + kBlock},
        {"no final line break", "model: x", "model: x\n\nproviders:\n" + kBlock},
        {"CRLF", "model: x\r\nproviders:\r\n  other:\r\n    api: y\r\n",
         "model: x\nproviders:\n  other:\n    api: y\n" + kBlock},
        {"existing entry between a neighbour and the next top-level key",
         "providers: # mine\n  first:\n    api: a\n  velmora: # old\n    api: \"old\"\n    extra: 1\n\n  other:\n"
         "    api: y\nmodel: z\n",
         "providers: # mine\n  first:\n    api: a\n" + kBlock + "  other:\n    api: y\nmodel: z\n"},
        {"comments stay; a top-level comment ends the section",
         "# settings\nproviders:\n  # local ones\n  other: {}\n# more\nmodel: z\n",
         "# settings\nproviders:\n  # local ones\n  other: {}\n" + kBlock + "# more\nmodel: z\n"},
        {"nested velmora key is not the entry", "providers:\n  other:\n    velmora: 1\n",
         "providers:\n  other:\n    velmora: 1\n" + kBlock},
        {"providers key with text after it is another key", "providers: []\n",
         "providers: []\n\nproviders:\n" + kBlock},
    };
    for (const auto& c : cases) {
        std::string once = upsertVelmoraProvider(c.text, kBase);
        EXPECT_EQ(once, c.expected) << c.name;
        EXPECT_EQ(upsertVelmoraProvider(once, kBase), once) << c.name;
    }
}

struct stat statOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

TEST(ConfigureVelmoraProvider, BacksUpTheUsersFileOnceAndWritesNothingWhenCurrent) {
    TestPlatform t;
    t.platform.config.serviceBaseURL = kBase;
    VelmoraLocalRuntime runtime(t.platform);
    EXPECT_EQ(runtime.configURL(), t.homePath() + "/.pallas/config.yaml");
    std::string backup = runtime.configURL() + ".pre-velmora-bar.bak";

    testing::writeFile(runtime.configURL(), "model: x\n");
    runtime.configureVelmoraProvider();
    std::string configured = testing::readFile(runtime.configURL());
    EXPECT_EQ(configured, "model: x\n\nproviders:\n" + kBlock);
    EXPECT_EQ(testing::fileMode(runtime.configURL()), 0600u);
    EXPECT_EQ(testing::readFile(backup), "model: x\n");

    auto before = statOf(runtime.configURL());
    runtime.configureVelmoraProvider();
    auto after = statOf(runtime.configURL());
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "rewritten";

    testing::writeFile(runtime.configURL(), "model: y\n");
    runtime.configureVelmoraProvider();
    EXPECT_EQ(testing::readFile(backup), "model: x\n") << "an existing backup is never overwritten";
    EXPECT_EQ(testing::readFile(runtime.configURL()), "model: y\n\nproviders:\n" + kBlock);
}

TEST(ConfigureVelmoraProvider, CreatesTheFileWithoutABackupWhenThereWasNone) {
    TestPlatform t;
    t.platform.config.serviceBaseURL = kBase;
    VelmoraLocalRuntime runtime(t.platform);
    runtime.configureVelmoraProvider();
    EXPECT_EQ(testing::readFile(runtime.configURL()), "providers:\n" + kBlock);
    EXPECT_EQ(testing::fileMode(t.homePath() + "/.pallas"), 0700u);
    EXPECT_FALSE(testing::fileExists(runtime.configURL() + ".pre-velmora-bar.bak"));
}

}  // namespace
}  // namespace velmora
