#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "integrations/ClaudeZovovudRouter.hpp"
#include "remote/VelmoraHostLease.hpp"
#include "remote/VelmoraLocalRuntime.hpp"
#include "remote/VelmoraRemoteCoordinator.hpp"
#include "remote/VelmoraRemoteIdentity.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

// The real platform in a temporary HOME whose file system records every
// change, with hand-run queues.
struct Rig {
    std::string home() const { return t.homePath(); }
    std::string support(const std::string& name) const {
        return home() + "/Library/Application Support/Velmora/" + name;
    }

    testing::ManualTestPlatform t;
    testing::RecordingFileSystem files{t.files};
    Platform platform{t.dispatch, t.clock, t.processes, files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config};
};

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Other applications read these files at any moment: each finds the old file
// or the new one, whole, never none and never a part. A file is replaced by a
// whole file renamed over it (an atomic write, or a move from beside it), or,
// the lease, created exclusively with its whole record in one call.
TEST(SharedFiles, AreReplacedWholeAndNeverHalfWritten) {
    enum class Way { renamedOver, createdExclusively };
    struct Case {
        const char* name;
        Way way;
        // Puts old files in place where there are some, writes, and returns the files.
        std::function<std::vector<std::string>(Rig&)> write;
    };
    const Case cases[] = {
        {"the device identity", Way::renamedOver,
         [](Rig& r) {
             VelmoraRemoteIdentityStore store(r.files, r.home());
             testing::writeFile(store.sharedURL(), "damaged");
             auto identity = store.readOrCreate();
             auto written = nlohmann::json::parse(testing::readFile(store.sharedURL()), nullptr, false);
             EXPECT_EQ(written, (nlohmann::json{{"deviceId", identity.deviceId}, {"publicKey", identity.publicKey}}));
             return std::vector<std::string>{store.sharedURL()};
         }},
        {"the Pallas settings", Way::renamedOver,
         [](Rig& r) {
             r.platform.config.serviceBaseURL = "https://velmora.test";
             VelmoraLocalRuntime runtime(r.platform);
             testing::writeFile(runtime.configURL(), "model: x\n");
             runtime.configureVelmoraProvider();
             EXPECT_EQ(testing::readFile(runtime.configURL()),
                       "model: x\n\nproviders:\n"
                       "  velmora:\n"
                       "    api: \"https://velmora.test/api/cli/v1/pallas\"\n"
                       "    key_env: \"VELMORA_PALLAS_API_KEY\"\n"
                       "    transport: chat_completions\n");
             return std::vector<std::string>{runtime.configURL()};
         }},
        {"the status file", Way::renamedOver,
         [](Rig& r) {
             testing::writeFile(r.support("bar-remote-status.json"), "{}");
             VelmoraRemoteCoordinator::Dependencies dependencies;
             dependencies.resolveAccessToken = [] { return std::optional<std::string>(); };
             std::shared_ptr<VelmoraRemoteCoordinator> coordinator;
             r.t.onMain([&] {
                 coordinator = VelmoraRemoteCoordinator::create(r.platform, dependencies);
                 coordinator->update(BarRemoteStatus::accountRequired());
                 coordinator->stop();
             });
             r.t.dispatch.runUntilIdle();
             coordinator.reset();
             auto written = nlohmann::json::parse(testing::readFile(r.support("bar-remote-status.json")), nullptr, false);
             EXPECT_EQ(written["state"], "account-required");
             return std::vector<std::string>{r.support("bar-remote-status.json")};
         }},
        {"the host lease", Way::createdExclusively,
         [](Rig& r) {
             VelmoraHostLease lease(r.files, r.home());
             EXPECT_TRUE(lease.acquire());
             EXPECT_TRUE(nlohmann::json::parse(testing::readFile(lease.leaseURL()), nullptr, false).is_object());
             return std::vector<std::string>{lease.leaseURL()};
         }},
        {"the router's configuration, its entry in Claude Zovovud's list, and its receipt", Way::renamedOver,
         [](Rig& r) {
             r.t.environment.set("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1");
             r.t.environment.set("VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test");
             r.t.environment.set("VELMORA_ROUTER_TEST_EXECUTABLE", "/opt/velmora/velmora-zovovud");
             std::string library = r.home() + "/Library/Application Support/Claude-3p/configLibrary";
             std::string configuration = library + "/b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json";
             std::string meta = library + "/_meta.json";
             testing::writeFile(configuration, "{}");
             testing::writeFile(meta, nlohmann::json{{"appliedId", "mine"}, {"entries", {{{"id", "mine"}}}}}.dump());
             testing::FakeCommandRunner commands{[](const std::string&, double) { return ShellResult{"", 1}; }};
             AccessPassFacilities pass{r.t.environment, commands, r.files, r.t.http, "https://service.test"};
             ClaudeZovovudRouter router({pass, r.t.applications, r.t.clock, r.home() + "/managed"});
             router.turnOn();
             EXPECT_EQ(router.state(), ClaudeZovovudState::on());
             return std::vector<std::string>{
                 configuration, meta, r.home() + "/Library/Application Support/Velmora Zovovud/claude-router-state.json"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        for (const auto& path : c.write(r)) {
            std::vector<std::string> changes;
            for (const auto& call : r.files.callsFor(path)) {
                if (call != "chmod " + path) changes.push_back(call);
            }
            if (c.way == Way::createdExclusively) {
                // Taken whole, then given back when the lease object goes.
                EXPECT_EQ(changes, (std::vector<std::string>{"create " + path, "remove " + path}));
                continue;
            }
            ASSERT_FALSE(changes.empty()) << path << " was not written";
            for (const auto& change : changes) {
                if (change != "write " + path) {
                    EXPECT_EQ(change.rfind("move " + folderOf(path) + "/", 0), 0u) << change;
                    EXPECT_TRUE(change.ends_with(".tmp -> " + path)) << change;
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora
