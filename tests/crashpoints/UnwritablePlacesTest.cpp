// Places the program cannot write: a read-only home or folder (a read-only
// mount, since permission bits stop no one running as root), or a file where
// a folder belongs. Each write must fail with a message naming the place and
// the cause, and change nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "crashpoints/ChildRun.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::ChildRun;

// Every file under the home with its content (an empty folder made on the
// way changes nothing the member has).
std::string snapshot(const std::string& home) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (entry.is_regular_file()) all += entry.path().string() + "=" + testing::readFile(entry.path()) + "\n";
    }
    return all;
}

EnvironmentMap routerEnvironment(const std::string& home) {
    return {{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"VELMORA_SERVICE_URL", "http://127.0.0.1:9"},
            {"VELMORA_ROUTER_TEST_ACTION", "on"},
            {"VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1"},
            {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_places"},
            {"VELMORA_ROUTER_TEST_EXECUTABLE", "/opt/velmora/helper"},
            {"VELMORA_ROUTER_TEST_CONFIG_LIBRARY", home + "/library"},
            {"VELMORA_ROUTER_TEST_SUPPORT", home + "/support"}};
}

TEST(UnwritablePlaces, AWriteThatCannotHappenNamesThePlaceAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& home)> prepare;
        // Folders mounted read-only, relative to the home ("" is the home).
        std::vector<std::string> readOnly;
        bool router;  // else the device identity is created
        std::string place;  // relative to the home
        std::string cause;
    };
    auto member = [](const std::string& home) {
        testing::writeFile(home + "/library/_meta.json", R"({"appliedId":"mine","entries":[{"id":"mine"}]})");
        testing::writeFile(home + "/library/mine.json", "{\"inferenceProvider\":\"bedrock\"}");
    };
    const std::string velmora = "/Library/Application Support/Velmora";
    const Case cases[] = {
        {"switching on in a read-only home", member, {""}, true, "/support", "Read-only file system"},
        {"switching on with a read-only configuration folder", member, {"/library"}, true, "/library",
         "Read-only file system"},
        {"switching on where the receipt's folder is a file",
         [&](const std::string& home) {
             member(home);
             testing::writeFile(home + "/support", "in the way");
         },
         {}, true, "/support", "Not a directory"},
        {"creating the identity in a read-only home", [](const std::string&) {}, {""}, false, "/Library",
         "Read-only file system"},
        {"creating the identity where its folder is a file",
         [&](const std::string& home) { testing::writeFile(home + velmora, "in the way"); }, {}, false, velmora,
         "Not a directory"},
    };
    for (const auto& c : cases) {
        testing::TempDirectory home;
        c.prepare(home.path());
        std::string before = snapshot(home.path());
        std::vector<std::string> command =
            c.router ? std::vector<std::string>{VELMORA_EXECUTABLE}
                     : std::vector<std::string>{VELMORA_TEST_BINARY_DIR "/fakes/file_operation", "identity", home.path()};
        EnvironmentMap environment = c.router ? routerEnvironment(home.path())
                                              : EnvironmentMap{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
        if (!c.readOnly.empty()) {
            std::vector<std::string> folders;
            for (const auto& folder : c.readOnly) folders.push_back(home.path() + folder);
            command = testing::withReadOnlyFolders(folders, command);
        }
        ChildRun run = testing::plain(command, environment);
        if (run.exitCode == testing::kNoReadOnlyMount || run.err.rfind("unshare: ", 0) == 0) {
            GTEST_SKIP() << "no private read-only mount can be made here: " << run.err;
        }
        EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.out << run.err;
        EXPECT_NE(run.err.find("“" + home.path() + c.place), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.cause), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(snapshot(home.path()), before) << c.name;
    }
}

}  // namespace
}  // namespace velmora
