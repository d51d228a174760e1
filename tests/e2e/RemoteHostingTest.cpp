#include <gtest/gtest.h>

#include "e2e/HostingFixture.hpp"
#include "support/FakeTavik.hpp"
#include "support/ResourceCounts.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::CollectedProcess;
using testing::kOnline;

constexpr const char* kOffline = "remote: offline: The WebSocket connection failed: End of file.";

using Hosting = testing::HostingFixture;

TEST_F(Hosting, ComesOnlineAnswersDeviceRequestsAndForwardsTheRest) {
    auto app = launchOnline();
    ASSERT_TRUE(app);

    // Registration as the service saw it.
    json state = service.state();
    ASSERT_EQ(state["registrations"].size(), 1u);
    json registration = state["registrations"][0];
    EXPECT_EQ(registration["platform"], "macos");
    EXPECT_EQ(registration["hostSurface"], "bar");
    EXPECT_EQ(registration["zovovudAccess"], "vlm_guest_e2e0123456789");
    EXPECT_EQ(registration["headers"]["authorization"], "Bearer vlm_guest_e2e0123456789");
    EXPECT_EQ(registration["headers"]["x-velmora-zovovud-access"], "vlm_guest_e2e0123456789");
    EXPECT_EQ(registration["headers"]["content-type"], "application/json");
    EXPECT_EQ(registration["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(registration["publicKey"].get<std::string>().size(), 87u);

    // Identity, lease, runtime record and status file.
    json identity = json::parse(testing::readFile(home.support("remote-device.json")));
    EXPECT_EQ(identity["deviceId"], registration["id"]);
    EXPECT_TRUE(testing::fileExists(home.support("remote-host-lease.json")));
    EXPECT_TRUE(testing::fileExists(home.support("bar-remote-runtime.json")));
    std::string status = testing::readFile(home.support("bar-remote-status.json"));
    json document = json::parse(status);
    EXPECT_EQ(document.size(), 4u);
    EXPECT_EQ(document["state"], "online");
    EXPECT_EQ(document["schema"], "velmora.zovovud-remote-status.v1");
    EXPECT_EQ(status, document.dump(2) + "\n");
    EXPECT_EQ(testing::fileMode(home.support("bar-remote-status.json")), 0600u);
    EXPECT_EQ(testing::fileMode(home.support("")), 0700u);

    // A ChatGPT reply: "running" at once, then polled to completion.
    const std::string runId(43, 'e');
    json started = request("chat", 11, "device.chatgpt.start", {{"runId", runId}, {"prompt", "Say hello"}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["jsonrpc"], "2.0");
    EXPECT_EQ(started["id"], 11);
    EXPECT_EQ(started["result"]["state"], "running");
    json read = settled("chat", "device.chatgpt.read", {{"runId", runId}}, "state", "running");
    EXPECT_EQ(read["id"], "poll");
    EXPECT_EQ(read["result"]["state"], "completed") << read.dump();
    EXPECT_NE(read["result"].dump().find("Hello, world"), std::string::npos) << read.dump();

    // Codex's intelligence setting, from the wrapper.
    json codex = request("codex", json{{"n", 1}}, "device.codex.status", json::object());
    EXPECT_EQ(codex["id"], (json{{"n", 1}}));
    EXPECT_TRUE(codex.contains("result")) << codex.dump();

    // Other traffic reaches the runtime's gateway, one connection per channel.
    EXPECT_EQ(service.phone("a", "ping"), "pallas:ping");
    json unknown = service.phone("a", R"({"id":3,"method":"device.unknown.method"})");
    EXPECT_EQ(unknown, R"(pallas:{"id":3,"method":"device.unknown.method"})");
    EXPECT_EQ(service.phone("b", "other"), "pallas:other");
}

TEST_F(Hosting, AnswersClaudeAndTavikChatFromThePhone) {
    // A Tavik bundle signed by someone other than its maker.
    testing::makeTavikBundle(home.path() + "/Applications/Tavik.app", "0.2.0", generateEd25519KeyPair().privateKey);
    auto app = launchOnline();
    ASSERT_TRUE(app);

    json status = request("chat", 20, "device.claudeSubscription.status", json::object());
    ASSERT_TRUE(status.contains("result")) << status.dump();
    EXPECT_EQ(status["result"]["state"], "ready");
    EXPECT_EQ(status["result"]["ready"], true);
    EXPECT_FALSE(status["result"]["models"].empty()) << status.dump();

    // A Claude reply through the member's Claude Code.
    const std::string runId(43, 'c');
    json started = request("chat", 21, "device.claudeSubscription.start",
                                   {{"runId", runId}, {"prompt", "Say hello"}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"]["state"], "running");
    json read = settled("chat", "device.claudeSubscription.read", {{"runId", runId}}, "state", "running");
    EXPECT_EQ(read["result"]["state"], "completed") << read.dump();
    EXPECT_EQ(read["result"]["text"], "Hello,\nworld");
    EXPECT_EQ(read["result"]["source"], "subscription:claude");
    EXPECT_EQ(read["result"]["velmoraInferenceCredits"], 0);

    // Tavik is not installed: its status says so and no worker is started.
    json tavik = request("chat", 22, "device.tavik.status", json::object());
    ASSERT_TRUE(tavik.contains("result")) << tavik.dump();
    EXPECT_EQ(tavik["result"]["state"], "missing");
    EXPECT_EQ(tavik["result"]["ready"], false);
    json tavikStart = request("chat", 23, "device.tavik.start", {{"runId", std::string(43, 't')}, {"prompt", "Hi"}});
    json tavikRead = settled("chat", "device.tavik.read", {{"runId", std::string(43, 't')}}, "state", "running");
    EXPECT_EQ(tavikRead["result"]["state"], "failed");
    EXPECT_EQ(tavikRead["result"]["error"], "Install Tavik 0.2.0 or later on this computer, then open it to set up your AI.");
    EXPECT_TRUE(testing::TavikHome(home.path()).entries("launch").empty());
}

TEST_F(Hosting, ComesBackOnlineEachTimeTheRelayDrops) {
    auto app = launchOnline();
    ASSERT_TRUE(app);
    std::string proc = "/proc/" + std::to_string(app->child->pid());
    int threads = testing::countEntries((proc + "/task").c_str());
    int descriptors = testing::countEntries((proc + "/fd").c_str());
    pid_t runtime = pallasPid();
    // A few real drops: the relay's own test covers a hundred in process.
    constexpr int kDrops = 5;
    for (int i = 1; i <= kDrops; ++i) {
        ASSERT_EQ(service.call("POST", "/_dev/drop", json::object())["dropped"], true) << i;
        ASSERT_TRUE(app->waitForLine(kOffline, i)) << i << app->output();
        ASSERT_TRUE(app->waitForLine(kOnline, i + 1, 90)) << i << app->output();
        json reply = request("c" + std::to_string(i), i, "device.chatgpt.read", {{"runId", std::string(43, 'z')}});
        EXPECT_EQ(reply["id"], i);
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
    }
    EXPECT_EQ(service.state()["framesFromHost"], kDrops) << "one reply per request, no duplicates";
    // Back to the counts of the first connection: the same runtime and no
    // other child, no descriptor or thread left behind (idle queue threads
    // retire after 20 seconds).
    EXPECT_EQ(testing::processesMentioning(home.path()), std::vector<pid_t>{runtime});
    EXPECT_TRUE(testing::waitUntil([&] { return testing::countEntries((proc + "/fd").c_str()) <= descriptors; }, 60));
    EXPECT_TRUE(testing::waitUntil([&] { return testing::countEntries((proc + "/task").c_str()) <= threads; }, 90));
}

TEST_F(Hosting, WaitsWhileAnotherApplicationHoldsTheLease) {
    CollectedProcess holder(testing::kFakes + "lease_holder", {"hold", home.path()}, {});
    ASSERT_TRUE(holder.waitForLine("held"));
    auto app = launch();
    ASSERT_TRUE(app->waitForLine("remote: hosted-elsewhere: Another Velmora application is hosting this computer."));
    EXPECT_FALSE(testing::fileExists(home.path() + "/pallas.pid")) << "the runtime started while the lease was held";
    holder.child->forceTerminate();
    ASSERT_TRUE(holder.child->waitForExit(std::chrono::seconds(30)));
    EXPECT_TRUE(app->waitForLine(kOnline, 1, 60)) << app->output();
}

TEST_F(Hosting, ASecondCopyChangesNothingAndSigtermStopsEverything) {
    auto app = launchOnline();
    ASSERT_TRUE(app);
    pid_t runtime = pallasPid();
    std::string status = testing::readFile(home.support("bar-remote-status.json"));
    std::string lease = testing::readFile(home.support("remote-host-lease.json"));

    auto second = launch();
    auto secondStatus = second->child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(secondStatus);
    EXPECT_EQ(secondStatus->code, 0);
    EXPECT_EQ(second->errors(), "Velmora Zovovud is already running.\n");
    EXPECT_EQ(pallasPid(), runtime);
    EXPECT_FALSE(testing::processGone(runtime));
    EXPECT_EQ(testing::readFile(home.support("bar-remote-status.json")), status);
    EXPECT_EQ(testing::readFile(home.support("remote-host-lease.json")), lease);

    // The credential helper keeps working while the application runs.
    CollectedProcess helper(VELMORA_EXECUTABLE, {}, [&] {
        auto environment = this->environment();
        environment["CLAUDE_HELPER_CONTEXT"] = "";
        return environment;
    }());
    auto helperStatus = helper.child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(helperStatus);
    EXPECT_EQ(helper.output(), "vlm_guest_e2e0123456789\n");

    auto exit = app->terminate();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_FALSE(exit->signaled);
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(runtime); }));
    EXPECT_FALSE(testing::fileExists(home.support("remote-host-lease.json")));
    EXPECT_FALSE(testing::fileExists(home.support("bar-remote-runtime.json")));
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesMentioning(home.path()).empty(); }));
}

}  // namespace
}  // namespace velmora
