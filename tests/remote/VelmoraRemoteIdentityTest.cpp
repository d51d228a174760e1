#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/Error.hpp"
#include "remote/VelmoraRemoteIdentity.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::TestPlatform;

const std::string kValidDevice = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kValidKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

std::string identityJSON(const std::string& deviceId, const std::string& publicKey) {
    return nlohmann::json{{"deviceId", deviceId}, {"publicKey", publicKey}}.dump();
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST(VelmoraRemoteIdentityStore, CreatesAnIdentityOnceAndKeepsItAcrossRestarts) {
    TestPlatform t;
    VelmoraRemoteIdentityStore store(t.files, t.homePath());
    auto identity = store.readOrCreate();

    EXPECT_EQ(identity.deviceId.size(), 32u);
    EXPECT_EQ(identity.publicKey.size(), 87u);
    EXPECT_EQ(identity.publicKey[0], 'B');
    std::string standard = identity.publicKey;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    auto point = base64Decode(standard + "=");
    ASSERT_TRUE(point);
    EXPECT_EQ(point->size(), 65u);
    EXPECT_EQ(static_cast<unsigned char>((*point)[0]), 0x04);

    std::string folder = t.homePath() + "/Library/Application Support/Velmora";
    EXPECT_EQ(store.sharedURL(), folder + "/remote-device.json");
    EXPECT_EQ(testing::fileMode(folder), 0700u);
    EXPECT_EQ(testing::fileMode(store.sharedURL()), 0600u);
    EXPECT_EQ(testing::readFile(store.sharedURL()), identityJSON(identity.deviceId, identity.publicKey));
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"remote-device.json"}) << "no temporary file left";

    VelmoraRemoteIdentityStore restarted(t.files, t.homePath());
    EXPECT_EQ(restarted.readOrCreate(), identity);
    EXPECT_NE(VelmoraRemoteIdentityStore(t.files, testing::TempDirectory().path()).readOrCreate(), identity);
}

TEST(VelmoraRemoteIdentityStore, ReplacesADamagedSharedFileKeepingItsBytes) {
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{deviceId"},
        {"device identifier of 15 characters", identityJSON(kValidDevice.substr(0, 15), kValidKey)},
        {"device identifier with a plus", identityJSON("AAAAAAAAAAAAAAA+AAAA", kValidKey)},
        {"public key of 39 characters", identityJSON(kValidDevice, kValidKey.substr(0, 39))},
        {"key missing", nlohmann::json{{"deviceId", kValidDevice}}.dump()},
        {"key not a string", nlohmann::json{{"deviceId", kValidDevice}, {"publicKey", 7}}.dump()},
    };
    for (const auto& [name, content] : cases) {
        TestPlatform t;
        VelmoraRemoteIdentityStore store(t.files, t.homePath());
        testing::writeFile(store.sharedURL(), content);
        auto identity = store.readOrCreate();
        EXPECT_EQ(identity.deviceId.size(), 32u) << name;
        EXPECT_EQ(testing::readFile(store.sharedURL()), identityJSON(identity.deviceId, identity.publicKey)) << name;
        EXPECT_EQ(testing::readFile(store.sharedURL() + ".bak"), content) << name << ": the damaged bytes are kept";
    }
}

TEST(VelmoraRemoteIdentityStore, MigratesTheFirstValidOlderFileAndLeavesItInPlace) {
    TestPlatform t;
    VelmoraRemoteIdentityStore store(t.files, t.homePath());
    const auto& older = store.migrationURLs();
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(older[0], t.homePath() + "/Library/Application Support/Velmora Zovovud/velmora-remote-device.json");
    EXPECT_EQ(older[1], t.homePath() + "/Library/Application Support/Pallas Zovovud/velmora-remote-device.json");

    testing::writeFile(store.sharedURL(), "damaged");
    testing::writeFile(older[0], identityJSON("short", kValidKey));
    std::string second = identityJSON("second-device-identifier", kValidKey);
    testing::writeFile(older[1], second);

    EXPECT_EQ(store.readOrCreate(), (VelmoraRemoteIdentity{"second-device-identifier", kValidKey}));
    EXPECT_EQ(testing::readFile(store.sharedURL()), second);
    EXPECT_EQ(testing::readFile(older[1]), second);

    // With both older files valid, the first wins.
    std::filesystem::remove(store.sharedURL());
    testing::writeFile(older[0], identityJSON("first-device-identifier", kValidKey));
    EXPECT_EQ(store.readOrCreate().deviceId, "first-device-identifier");
}

TEST(VelmoraRemoteIdentityStore, RaisesWhenTheFileCannotBeWritten) {
    TestPlatform t;
    // A file where the folder should be.
    testing::writeFile(t.homePath() + "/Library/Application Support/Velmora", "in the way");
    VelmoraRemoteIdentityStore store(t.files, t.homePath());
    EXPECT_THROW(store.readOrCreate(), Error);
}

// On a first run the runtime's queue and a sign-out on the main thread may
// both ask for the identity: only one may be made, and both get it.
TEST(VelmoraRemoteIdentityStore, CallersAtTheSameTimeGetTheOneIdentityWritten) {
    for (int round = 0; round < 5; ++round) {
        TestPlatform t;
        VelmoraRemoteIdentityStore store(t.files, t.homePath());
        constexpr int kCallers = 4;
        std::latch start(kCallers);
        std::vector<VelmoraRemoteIdentity> seen(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = store.readOrCreate();
            });
        }
        for (auto& caller : callers) caller.join();
        auto stored = nlohmann::json::parse(testing::readFile(store.sharedURL()));
        for (const auto& identity : seen) {
            EXPECT_EQ(identity.deviceId, stored["deviceId"]) << "round " << round;
            EXPECT_EQ(identity.publicKey, stored["publicKey"]) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace velmora
