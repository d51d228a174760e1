#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Error.hpp"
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
        {"empty inline list", "model: x\nproviders: []\nother: 1\n", "model: x\nproviders:\n" + kBlock + "other: 1\n"},
        {"empty inline map with a comment", "providers: { } # none yet\n", "providers: # none yet\n" + kBlock},
        {"a longer key is another key", "providers_extra: 1\n", "providers_extra: 1\n\nproviders:\n" + kBlock},
    };
    for (const auto& c : cases) {
        std::string once = upsertVelmoraProvider(c.text, kBase);
        EXPECT_EQ(once, c.expected) << c.name;
        EXPECT_EQ(upsertVelmoraProvider(once, kBase), once) << c.name;
    }
}

TEST(UpsertVelmoraProvider, LeavesOtherInlineProvidersAlone) {
    const std::string texts[] = {
        "providers: {a: 1}\n",
        "providers: foo\n",
        "model: x\nproviders: [one]\nproviders:\n  two: {}\n",
        "providers: &shared\n  a: 1\n",
        "providers: []x\n",
        "providers: {}#tight\n",
    };
    for (const auto& text : texts) {
        EXPECT_FALSE(canUpsertVelmoraProvider(text)) << text;
        EXPECT_EQ(upsertVelmoraProvider(text, kBase), text) << text;
    }
    EXPECT_TRUE(canUpsertVelmoraProvider("providers: [ ]\n"));
    EXPECT_TRUE(canUpsertVelmoraProvider("  providers: foo\n"));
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

// What the user wrote is never replaced by something this program cannot
// read back: such a file stays byte for byte, and the start fails with a
// message that says what to do.
TEST(ConfigureVelmoraProvider, LeavesAFileItCannotEditAsItIs) {
    struct Case {
        const char* name;
        std::string content;  // empty: a folder is in the file's place
        std::string message;
    };
    const Case cases[] = {
        {"unreadable", "",
         "The Pallas settings file ~/.pallas/config.yaml could not be read. It was left as it is; check that it is "
         "a file you can read."},
        {"not UTF-8", "model: caf\xe9\nproviders:\n",
         "The Pallas settings file ~/.pallas/config.yaml is not UTF-8 text. It was left as it is; save it as UTF-8 "
         "to connect this computer."},
        {"inline map", "providers: {a: 1}\n",
         "The Pallas settings file ~/.pallas/config.yaml lists its providers on one line. It was left as it is; "
         "write \"providers:\" as a block to connect this computer."},
        {"inline scalar", "model: x\nproviders: foo\n",
         "The Pallas settings file ~/.pallas/config.yaml lists its providers on one line. It was left as it is; "
         "write \"providers:\" as a block to connect this computer."},
    };
    for (const auto& c : cases) {
        TestPlatform t;
        testing::RecordingFileSystem files(t.files);
        Platform platform{t.dispatch, t.clock, t.processes, files, t.applications, t.environment, t.commands, t.http,
                          t.webSockets, t.platform.config};
        platform.config.serviceBaseURL = kBase;
        VelmoraLocalRuntime runtime(platform);
        if (c.content.empty()) {
            std::filesystem::create_directories(runtime.configURL());
        } else {
            testing::writeFile(runtime.configURL(), c.content);
        }
        try {
            runtime.configureVelmoraProvider();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error("VelmoraBarRemote", 1, c.message)) << c.name;
        }
        EXPECT_EQ(files.calls(), std::vector<std::string>{}) << c.name;
        if (!c.content.empty()) {
            EXPECT_EQ(testing::readFile(runtime.configURL()), c.content) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora
