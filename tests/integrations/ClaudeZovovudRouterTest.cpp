#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Constants.hpp"
#include "platform/Time.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
constexpr const char* kId = "b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de";
constexpr const char* kManaged =
    "Claude Zovovud is managed by your organisation, so its local provider cannot be changed here.";

// A binary property list holding {"inferenceProvider": value}; value shorter than 15 bytes.
std::string binaryManagedPreferences(const std::string& value) {
    std::string key = "inferenceProvider";
    std::string data = "bplist00";
    data += "\xD1\x01\x02";
    data += "\x5F\x10";
    data += static_cast<char>(key.size());
    data += key;
    data += static_cast<char>(0x50 | value.size());
    data += value;
    std::size_t table = data.size();
    data += static_cast<char>(8);
    data += static_cast<char>(11);
    data += static_cast<char>(11 + 3 + key.size());
    data += std::string(6, '\0') + "\x01\x01";
    auto eightBytes = [&](std::size_t n) { data += std::string(7, '\0') + static_cast<char>(n); };
    eightBytes(3);
    eightBytes(0);
    eightBytes(table);
    return data;
}

std::string xmlManagedPreferences(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

struct RouterWorld {
    RouterWorld() {
        t.environment.set("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1");
        t.environment.set("VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test");
        t.environment.set("VELMORA_ROUTER_TEST_EXECUTABLE", "/opt/velmora/velmora-zovovud");
    }

    ClaudeZovovudRouterFacilities facilities(FileSystem* files = nullptr) {
        AccessPassFacilities pass{t.environment, commands, files ? *files : t.files, t.http, serviceURL};
        return {pass, t.applications, t.clock, managed.path()};
    }
    ClaudeZovovudRouter router(FileSystem* files = nullptr) { return ClaudeZovovudRouter(facilities(files)); }

    std::string library() const { return t.homePath() + "/Library/Application Support/Claude-3p/configLibrary"; }
    std::string configuration() const { return library() + "/" + kId + ".json"; }
    std::string meta() const { return library() + "/_meta.json"; }
    std::string receipt() const {
        return t.homePath() + "/Library/Application Support/Velmora Zovovud/claude-router-state.json";
    }
    json read(const std::string& path) const { return json::parse(testing::readFile(path)); }
    void managedPreferences(const std::string& relativePath, const std::string& content) {
        testing::writeFile(managed.path() + "/" + relativePath, content);
    }
    // The state of the on-disk world, to show that a refused operation wrote nothing.
    std::string snapshot() const {
        std::string all;
        for (const auto& path : {configuration(), meta(), receipt()}) {
            all += testing::fileExists(path) ? testing::readFile(path) : "<none>";
            all += "|";
        }
        return all;
    }

    testing::TestPlatform t;
    testing::TempDirectory managed;
    testing::FakeCommandRunner commands{[](const std::string&, double) { return ShellResult{"", 1}; }};
    std::string serviceURL = "https://service.test";
};

TEST(ClaudeZovovudRouter, StateReadsTheFilesAfresh) {
    using S = ClaudeZovovudState;
    std::string gateway = "https://service.test/api/inference/claude";
    std::string appliedMeta = json{{"appliedId", kId}, {"entries", json::array()}}.dump();
    std::string onConfiguration = json{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", gateway}}.dump();
    struct Case {
        const char* name;
        std::function<void(RouterWorld&)> setUp;
        S expected;
    };
    const Case cases[] = {
        {"not installed", [](RouterWorld& w) { w.t.environment.unset("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED"); },
         S::notInstalled()},
        {"override other than 1 looks the application up",
         [](RouterWorld& w) {
             w.t.environment.set("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "0");
             w.t.applications.setLocation(constants::kClaudeBundleIdentifier, "/usr/share/applications/claude.desktop");
         },
         S::off()},
        {"installed, nothing written", [](RouterWorld&) {}, S::off()},
        {"switched on",
         [&](RouterWorld& w) {
             testing::writeFile(w.meta(), appliedMeta);
             testing::writeFile(w.configuration(), onConfiguration);
         },
         S::on()},
        {"gateway of another service",
         [&](RouterWorld& w) {
             testing::writeFile(w.meta(), appliedMeta);
             testing::writeFile(w.configuration(),
                                json{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", "https://other"}}.dump());
         },
         S::off()},
        {"another configuration applied",
         [&](RouterWorld& w) {
             testing::writeFile(w.meta(), json{{"appliedId", "mine"}}.dump());
             testing::writeFile(w.configuration(), onConfiguration);
         },
         S::off()},
        {"unreadable files",
         [](RouterWorld& w) {
             testing::writeFile(w.meta(), "{\"appliedId\":");
             testing::writeFile(w.configuration(), "[]");
         },
         S::off()},
        {"meta nested too deeply",
         [&](RouterWorld& w) {
             testing::writeFile(w.meta(), "{\"appliedId\":\"" + std::string(kId) + "\",\"d\":" +
                                              std::string(100000, '[') + std::string(100000, ']') + "}");
             testing::writeFile(w.configuration(), onConfiguration);
         },
         S::off()},
        {"the user's managed preferences, XML",
         [&](RouterWorld& w) {
             w.managedPreferences("member/com.anthropic.claudefordesktop.plist",
                                  xmlManagedPreferences("<dict><key>inferenceProvider</key><string>bedrock</string></dict>"));
             testing::writeFile(w.meta(), appliedMeta);
             testing::writeFile(w.configuration(), onConfiguration);
         },
         S::managed()},
        {"the computer's managed preferences, binary",
         [](RouterWorld& w) {
             w.managedPreferences("com.anthropic.claudefordesktop.plist", binaryManagedPreferences("vertex"));
         },
         S::managed()},
        {"managed preferences without a provider",
         [](RouterWorld& w) {
             w.managedPreferences("member/com.anthropic.claudefordesktop.plist",
                                  xmlManagedPreferences("<dict><key>inferenceProvider</key><string></string></dict>"));
             w.managedPreferences("com.anthropic.claudefordesktop.plist", binaryManagedPreferences(""));
         },
         S::off()},
        {"managed preferences that are not a dictionary or not a property list",
         [](RouterWorld& w) {
             w.managedPreferences("member/com.anthropic.claudefordesktop.plist",
                                  xmlManagedPreferences("<array><string>inferenceProvider</string></array>"));
             w.managedPreferences("com.anthropic.claudefordesktop.plist", "bplist00\xD1\x01\x02garbage");
         },
         S::off()},
        {"managed provider of the wrong type",
         [](RouterWorld& w) {
             w.managedPreferences("com.anthropic.claudefordesktop.plist",
                                  xmlManagedPreferences("<dict><key>inferenceProvider</key><true/></dict>"));
         },
         S::off()},
    };
    for (const auto& c : cases) {
        RouterWorld world;
        c.setUp(world);
        EXPECT_EQ(world.router().state(), c.expected) << c.name;
    }
}

TEST(ClaudeZovovudRouter, SwitchingOnAndOffRestoresTheUsersConfiguration) {
    RouterWorld world;
    const std::string previousConfiguration = "{ \"inferenceProvider\": \"mine\" }\n\xff raw bytes";
    json previousMeta = {{"appliedId", "mine"},
                         {"entries", {{{"id", "mine"}, {"name", "Mine"}}, {{"name", "no id"}}}},
                         {"unknownKey", {{"url", "https://a/b"}}}};
    testing::writeFile(world.configuration(), previousConfiguration);
    testing::writeFile(world.meta(), previousMeta.dump());
    ::chmod(world.meta().c_str(), 0644);
    auto router = world.router();

    router.turnOn();
    EXPECT_EQ(router.state(), ClaudeZovovudState::on());
    // Claude Zovovud reads this file: the eleven keys it expects, pretty-printed
    // with sorted keys, "/" unescaped, one line break at the end.
    std::string written = testing::readFile(world.configuration());
    const json expected = {
        {"disableDeploymentModeChooser", true},
        {"inferenceCredentialHelper", "/opt/velmora/velmora-zovovud"},
        {"inferenceCredentialHelperSilentRefreshEnabled", true},
        {"inferenceCredentialHelperTimeoutSec", 20},
        {"inferenceCredentialHelperTtlSec", 300},
        {"inferenceCredentialKind", "helper-script"},
        {"inferenceCustomHeaders", {{"X-Velmora-Harness", "claude-desktop"}}},
        {"inferenceGatewayAuthScheme", "bearer"},
        {"inferenceGatewayBaseUrl", "https://service.test/api/inference/claude"},
        {"inferenceProvider", "gateway"},
        {"modelDiscoveryEnabled", true},
    };
    EXPECT_EQ(json::parse(written, nullptr, false), expected) << written;
    EXPECT_EQ(written.rfind("{\n  \"disableDeploymentModeChooser\": true,\n", 0), 0u) << written;
    EXPECT_TRUE(written.ends_with("\n  \"modelDiscoveryEnabled\": true\n}\n")) << written;
    EXPECT_NE(written.find("\"https://service.test/api/inference/claude\""), std::string::npos) << "no escaped slashes";
    json meta = world.read(world.meta());
    EXPECT_EQ(meta["appliedId"], kId);
    EXPECT_EQ(meta["entries"], (json{{{"id", "mine"}, {"name", "Mine"}}, {{"name", "no id"}}, {{"id", kId}, {"name", "Velmora"}}}));
    EXPECT_EQ(meta["unknownKey"], previousMeta["unknownKey"]);

    std::string receipt = testing::readFile(world.receipt());
    EXPECT_EQ(receipt.rfind("{\"version\":1,\"configId\":\"" + std::string(kId) +
                                "\",\"metaExisted\":true,\"previousAppliedId\":\"mine\",\"previousConfigBase64\":",
                            0),
              0u)
        << receipt;
    EXPECT_TRUE(parseISO8601(json::parse(receipt)["createdAt"].get<std::string>()).has_value());
    for (const auto& path : {world.configuration(), world.meta(), world.receipt()}) {
        EXPECT_EQ(testing::fileMode(path), 0600u) << path;
    }

    router.turnOn();
    EXPECT_EQ(testing::readFile(world.receipt()), receipt) << "repeated switch-ons keep the first receipt";
    EXPECT_EQ(world.read(world.meta())["entries"].size(), 3u);

    router.turnOff();
    EXPECT_EQ(router.state(), ClaudeZovovudState::off());
    EXPECT_EQ(testing::readFile(world.configuration()), previousConfiguration);
    EXPECT_EQ(testing::fileMode(world.configuration()), 0600u);
    EXPECT_EQ(world.read(world.meta()), previousMeta);
    EXPECT_FALSE(testing::fileExists(world.receipt()));
}

TEST(ClaudeZovovudRouter, SwitchingOffChoosesTheConfigurationToApply) {
    struct Case {
        const char* name;
        std::optional<json> metaBefore;
        std::function<void(json&)> changeWhileOn;
        std::optional<json> metaAfter;  // none: the meta file is gone
    };
    const json mine = {{"id", "mine"}};
    const json other = {{"id", "other"}};
    const Case cases[] = {
        {"no meta before, nothing added", std::nullopt, [](json&) {}, std::nullopt},
        {"no meta before, an entry added", std::nullopt,
         [&](json& meta) { meta["entries"].push_back(other); },
         json{{"appliedId", "other"}, {"entries", {other}}}},
        {"previous entry removed, another left", json{{"appliedId", "mine"}, {"entries", {mine, other}}},
         [](json& meta) { meta["entries"].erase(0); },
         json{{"appliedId", "other"}, {"entries", {other}}}},
        {"previous entry removed, none left", json{{"appliedId", "mine"}, {"entries", {mine}}},
         [](json& meta) { meta["entries"].erase(0); },
         json{{"appliedId", ""}, {"entries", json::array()}}},
    };
    for (const auto& c : cases) {
        RouterWorld world;
        if (c.metaBefore) testing::writeFile(world.meta(), c.metaBefore->dump());
        auto router = world.router();
        router.turnOn();
        if (!c.metaBefore) {
            EXPECT_EQ(testing::fileMode(world.library()), 0700u) << "folders the router creates are owner-only";
            EXPECT_EQ(testing::fileMode(world.t.homePath() + "/Library/Application Support/Velmora Zovovud"), 0700u);
        }
        json meta = world.read(world.meta());
        c.changeWhileOn(meta);
        testing::writeFile(world.meta(), meta.dump());
        router.turnOff();
        if (c.metaAfter) {
            EXPECT_EQ(world.read(world.meta()), *c.metaAfter) << c.name;
        } else {
            EXPECT_FALSE(testing::fileExists(world.meta())) << c.name;
        }
        EXPECT_FALSE(testing::fileExists(world.configuration())) << c.name << ": there was none before";
        EXPECT_FALSE(testing::fileExists(world.receipt())) << c.name;
    }
}

TEST(ClaudeZovovudRouter, SwitchingOffSurvivesBadFiles) {
    struct Case {
        const char* name;
        std::string meta;
        std::string receipt;
        std::string metaAfter;
    };
    const std::string unreadable = "{\"appliedId\": ";
    const std::string goodReceipt = json{{"version", 1}, {"configId", kId}, {"metaExisted", true},
                                         {"previousConfigBase64", "bWluZQ=="}, {"createdAt", "2026-01-01T00:00:00Z"}}
                                        .dump();
    const std::string deep = "{\"appliedId\":\"x\",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const Case cases[] = {
        {"unreadable meta is left alone", unreadable, goodReceipt, unreadable},
        {"meta nested too deeply is left alone", deep, goodReceipt, deep},
        {"meta that is not an object is left alone", "[1,2]", goodReceipt, "[1,2]"},
        {"entries that are not objects count as none", R"({"appliedId":"x","entries":["a"]})", goodReceipt,
         json{{"appliedId", ""}, {"entries", json::array()}}.dump(2) + "\n"},
        {"receipt with a wrong type counts as none", R"({"appliedId":"x"})",
         R"({"version":"1","configId":"x","metaExisted":true,"createdAt":"t","previousConfigBase64":"bWluZQ=="})",
         json{{"appliedId", ""}, {"entries", json::array()}}.dump(2) + "\n"},
        {"receipt that is not JSON counts as none", R"({"appliedId":"x"})", "\x01\x02",
         json{{"appliedId", ""}, {"entries", json::array()}}.dump(2) + "\n"},
    };
    for (const auto& c : cases) {
        RouterWorld world;
        testing::writeFile(world.meta(), c.meta);
        testing::writeFile(world.receipt(), c.receipt);
        testing::writeFile(world.configuration(), "router's");
        world.router().turnOff();
        EXPECT_EQ(testing::readFile(world.meta()), c.metaAfter) << c.name;
        bool restored = c.receipt == goodReceipt;
        EXPECT_EQ(testing::fileExists(world.configuration()), restored) << c.name;
        if (restored) {
            EXPECT_EQ(testing::readFile(world.configuration()), "mine") << c.name;
        }
        EXPECT_FALSE(testing::fileExists(world.receipt())) << c.name;
    }
}

// A list another tool left cut is started afresh, as an unreadable one is,
// but its bytes stay beside it for the member.
TEST(ClaudeZovovudRouter, SwitchingOnOverADamagedListKeepsItsBytes) {
    for (const std::string damaged : {"{\"appliedId\": \"mine\", \"entr", "", "[1,2]"}) {
        RouterWorld world;
        testing::writeFile(world.meta(), damaged);
        world.router().turnOn();
        EXPECT_EQ(testing::readFile(world.meta() + ".bak"), damaged);
        EXPECT_EQ(world.read(world.meta())["appliedId"], kId);
        EXPECT_EQ(world.router().state(), ClaudeZovovudState::on());
    }
}

TEST(ClaudeZovovudRouter, AFailedMetaWriteEndsSwitchingOffWithTheRestUntouched) {
    RouterWorld world;
    testing::writeFile(world.configuration(), "mine");
    testing::writeFile(world.meta(), R"({"appliedId":""})");
    world.router().turnOn();
    std::string before = world.snapshot();
    testing::FailingFileSystem failing(world.t.files);
    failing.failWritesTo(world.meta());
    EXPECT_THROW(world.router(&failing).turnOff(), Error);
    EXPECT_EQ(world.snapshot(), before);
}

// A switch-on that failed is not in effect and leaves nothing of itself:
// neither its configuration in place of the member's nor a receipt.
TEST(ClaudeZovovudRouter, AFailedMetaWriteEndsSwitchingOnWithEveryFileAsItWas) {
    for (bool configurationBefore : {true, false}) {
        RouterWorld world;
        if (configurationBefore) testing::writeFile(world.configuration(), "mine");
        testing::writeFile(world.meta(), R"({"appliedId":""})");
        std::string before = world.snapshot();
        testing::FailingFileSystem failing(world.t.files);
        failing.failWritesTo(world.meta());
        EXPECT_THROW(world.router(&failing).turnOn(), Error);
        EXPECT_EQ(world.snapshot(), before) << configurationBefore;
        EXPECT_EQ(world.router().state(), ClaudeZovovudState::off());
    }
}

TEST(ClaudeZovovudRouter, RefusedSwitchesWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(RouterWorld&)> setUp;
        bool on;
        std::string message;
    };
    testing::LoopbackHttpServer service([](const testing::RecordedRequest&) {
        return testing::CannedResponse{500, "", {}, 0, false};
    });
    const Case cases[] = {
        {"not installed", [](RouterWorld& w) { w.t.environment.unset("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED"); }, true,
         "Claude Zovovud is not installed."},
        {"managed, switching on",
         [](RouterWorld& w) {
             w.managedPreferences("com.anthropic.claudefordesktop.plist", binaryManagedPreferences("gateway"));
         },
         true, kManaged},
        {"managed, switching off",
         [](RouterWorld& w) {
             w.managedPreferences("member/com.anthropic.claudefordesktop.plist", binaryManagedPreferences("gateway"));
             w.t.environment.unset("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED");
         },
         false, kManaged},
        {"no access pass",
         [&](RouterWorld& w) {
             w.t.environment.unset("VELMORA_ROUTER_TEST_TOKEN");
             w.serviceURL = service.baseURL();
         },
         true, "Velmora could not connect this computer to an account."},
        {"no credential helper",
         [](RouterWorld& w) {
             w.t.environment.unset("VELMORA_ROUTER_TEST_EXECUTABLE");
             w.t.environment.setExecutablePath("");
         },
         true, "Velmora Zovovud could not locate its credential helper."},
    };
    for (const auto& c : cases) {
        RouterWorld world;
        testing::writeFile(world.configuration(), "mine");
        c.setUp(world);
        std::string before = world.snapshot();
        auto router = world.router();
        try {
            c.on ? router.turnOn() : router.turnOff();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.message, c.message) << c.name;
        }
        EXPECT_EQ(world.snapshot(), before) << c.name;
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Claude Zovovud runs the credential helper long after an update replaced
// the version that wrote it: the configuration names the stable path.
TEST(ClaudeZovovudRouter, TheCredentialHelperIsTheStablePathNeverAVersion) {
    const struct {
        const char* running;  // relative to HOME when it starts with "~"
        const char* expected;
    } cases[] = {
        {"~/.local/lib/velmora-zovovud/versions/1.2.0/velmora-zovovud", "~/.local/bin/velmora-zovovud"},
        {"~/.local/lib/velmora-zovovud/versions/1.0.0/velmora-zovovud (deleted)", "~/.local/bin/velmora-zovovud"},
        {"/usr/bin/velmora-zovovud (deleted)", "/usr/bin/velmora-zovovud"},
        {"/usr/bin/velmora-zovovud", "/usr/bin/velmora-zovovud"},
    };
    for (const auto& c : cases) {
        RouterWorld world;
        auto expand = [&](std::string path) { return path[0] == '~' ? world.t.homePath() + path.substr(1) : path; };
        world.t.environment.unset("VELMORA_ROUTER_TEST_EXECUTABLE");
        world.t.environment.setExecutablePath(expand(c.running));
        world.router().turnOn();
        EXPECT_EQ(world.read(world.configuration())["inferenceCredentialHelper"], expand(c.expected)) << c.running;
    }
}

}  // namespace
}  // namespace velmora
