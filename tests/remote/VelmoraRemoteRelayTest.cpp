#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "support/ResourceCounts.hpp"
#include "remote/VelmoraRemoteRelay.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackWebSocketServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::LoopbackWebSocketServer;
using testing::RecordedRequest;

std::string frame(const std::string& channel, const std::string& payload, int version = 1) {
    return json{{"v", version}, {"type", "relay.frame"}, {"channel", channel}, {"payload", payload}}.dump();
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kBusy = "This computer is busy. Try again in a moment.";

// The service (registration and ticket over HTTP, the relay over WebSocket)
// and the local runtime's gateway, all on loopback, around one relay whose
// queues the test runs by hand.
struct RelayHarness {
    // The local gateway is the loopback `gateway` unless another address is given.
    explicit RelayHarness(std::optional<std::string> gatewayURL = std::nullopt) {
        relayServer.setResponder([](const std::string&) { return std::vector<std::string>{}; });
        gateway.setResponder([](const std::string& text) { return std::vector<std::string>{"local:" + text}; });
        service.setHandler([this](const RecordedRequest& request) {
            if (request.path == "/api/remote/devices") return CannedResponse{200, "{}"};
            if (request.path == "/api/remote/ticket") {
                std::lock_guard lock(mutex);
                if (ticketStatus != 200) return CannedResponse{ticketStatus, R"({"error":"The relay ticket was refused."})"};
                return CannedResponse{200, json{{"url", relayServer.url("/relay?region=local")}, {"ticket", "T+1"}}.dump()};
            }
            return CannedResponse{404, ""};
        });
        VelmoraRemoteRelay::Settings settings;
        settings.accessToken = "vlm_guest_abc";
        settings.apiBaseURL = service.baseURL() + "/api";
        settings.appVersion = "1.0.0";
        settings.deviceName = "Member's Laptop";
        settings.identity = {"device-id-0123456789abcdefghijkl", "BPublicKey"};
        settings.localGatewayURL = gatewayURL ? *gatewayURL : gateway.url("/gateway?token=s");
        settings.jitter = [] { return 0.5; };
        settings.onStatus = [this](const BarRemoteStatus& status) {
            std::lock_guard lock(mutex);
            statuses.push_back(status);
        };
        control = std::make_shared<VelmoraCodexRemoteControl>(platform);
        relay = VelmoraRemoteRelay::create(platform, settings, control);
    }
    ~RelayHarness() {
        relay->stop();
        dispatch.runUntilIdle();
    }

    // Runs the queues until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition) {
        return testing::waitUntil([&] {
            dispatch.runUntilIdle();
            return condition();
        });
    }
    BarRemoteStatus lastStatus() {
        std::lock_guard lock(mutex);
        return statuses.empty() ? BarRemoteStatus::checking() : statuses.back();
    }
    bool reaches(const BarRemoteStatus::Kind kind) {
        return pumpUntil([&] { return lastStatus().kind == kind; });
    }
    // Online, and the server has registered the connection (the client may
    // see the handshake's answer before the server lists the connection).
    bool online() {
        return reaches(BarRemoteStatus::Kind::online) && pumpUntil([&] { return relayServer.openConnections() == 1; });
    }
    std::vector<double> reconnectDelays() {
        return dispatch.serialQueue("app.velmora.bar.remote-relay")->pendingDelays();
    }
    bool fireReconnect() { return dispatch.serialQueue("app.velmora.bar.remote-relay")->fireNextDelayed(); }
    std::vector<json> repliesOn(const std::string& channel) {
        std::vector<json> replies;
        for (const auto& text : relayServer.received()) {
            json value = json::parse(text, nullptr, false);
            if (value.is_object() && value["channel"] == channel) replies.push_back(value);
        }
        return replies;
    }

    testing::TestPlatform t;
    testing::ManualDispatch dispatch;
    Platform platform{dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config};
    LoopbackWebSocketServer relayServer;
    LoopbackWebSocketServer gateway;
    LoopbackHttpServer service{{}};
    std::mutex mutex;
    int ticketStatus = 200;
    std::vector<BarRemoteStatus> statuses;
    std::shared_ptr<VelmoraCodexRemoteControl> control;
    std::shared_ptr<VelmoraRemoteRelay> relay;
};

TEST(VelmoraRemoteRelay, RegistersTakesATicketAndComesOnline) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    EXPECT_EQ(h.statuses.front(), BarRemoteStatus::starting());
    auto requests = h.service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/remote/devices");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(json::parse(requests[0].body),
              (json{{"id", "device-id-0123456789abcdefghijkl"}, {"name", "Member's Laptop"}, {"publicKey", "BPublicKey"},
                    {"platform", "macos"}, {"appVersion", "1.0.0"}, {"hostSurface", "bar"}, {"zovovudAccess", "vlm_guest_abc"}}));
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer vlm_guest_abc");
    EXPECT_EQ(requests[0].headers["x-velmora-zovovud-access"], "vlm_guest_abc");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[1].path, "/api/remote/ticket");
    EXPECT_EQ(json::parse(requests[1].body),
              (json{{"role", "host"}, {"deviceId", "device-id-0123456789abcdefghijkl"}, {"zovovudAccess", "vlm_guest_abc"}}));
    ASSERT_EQ(h.relayServer.upgrades().size(), 1u);
    EXPECT_EQ(h.relayServer.upgrades()[0].target, "/relay?region=local&ticket=T%2B1");
}

TEST(VelmoraRemoteRelay, AnswersDeviceRequestsAndForwardsEverythingElsePerChannel) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());

    h.relayServer.broadcast(frame("a", R"({"id":7,"method":"device.chatgpt.read","params":{"runId":"nope"}})"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("a").size() == 1; }));
    json reply = json::parse(h.repliesOn("a")[0]["payload"].get<std::string>());
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["error"]["code"], -32000);
    EXPECT_EQ(h.gateway.upgrades().size(), 0u);

    // Frames that are not relay frames are ignored.
    for (const auto& ignored : {frame("a", "x", 2), std::string(R"({"v":1,"type":"relay.frame","payload":"x"})"),
                                std::string(R"({"v":1,"type":"other","channel":"a","payload":"x"})"), std::string("[1]")}) {
        h.relayServer.broadcast(ignored);
    }
    h.relayServer.broadcast(frame("a", "hello"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("a").size() == 2; }));
    EXPECT_EQ(h.repliesOn("a")[1]["payload"], "local:hello");
    EXPECT_EQ(h.repliesOn("a")[1]["v"], 1);
    EXPECT_EQ(h.repliesOn("a")[1]["type"], "relay.frame");
    h.relayServer.broadcast(frame("a", R"({"id":"x","method":"device.unknown"})"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("a").size() == 3; }));
    EXPECT_EQ(h.gateway.upgrades().size(), 1u) << "one local connection per channel";
    h.relayServer.broadcast(frame("b", "other"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("b").size() == 1; }));
    EXPECT_EQ(h.gateway.upgrades().size(), 2u);
    EXPECT_EQ(h.gateway.upgrades()[0].target, "/gateway?token=s");
    EXPECT_EQ(h.relay->localConnectionCount(), 2u);
    EXPECT_EQ(h.gateway.received(), (std::vector<std::string>{"hello", R"({"id":"x","method":"device.unknown"})", "other"}));
}

TEST(VelmoraRemoteRelay, ReconnectsWithBackOffAndLongWaitsAfterRefusals) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    // Failures without a status code: 3, 6, 12 seconds (plus the jitter).
    {
        std::lock_guard lock(h.mutex);
        h.ticketStatus = 503;
    }
    h.relayServer.dropAll();
    ASSERT_TRUE(h.reaches(BarRemoteStatus::Kind::offline));
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{3.5});
    // A 503 carries its status code, which the table treats like none (3 x 2^n).
    for (double expected : {6.5, 12.5, 24.5}) {
        ASSERT_TRUE(h.fireReconnect());
        ASSERT_TRUE(h.pumpUntil([&] { return !h.reconnectDelays().empty(); }));
        EXPECT_EQ(h.reconnectDelays(), std::vector<double>{expected});
        EXPECT_EQ(h.lastStatus(), BarRemoteStatus::offline("The relay ticket was refused."));
    }
    for (auto [status, delay] : {std::pair{401, 300.5}, std::pair{402, 900.5}, std::pair{403, 300.5}}) {
        {
            std::lock_guard lock(h.mutex);
            h.ticketStatus = status;
        }
        ASSERT_TRUE(h.fireReconnect());
        ASSERT_TRUE(h.pumpUntil([&] { return !h.reconnectDelays().empty(); }));
        EXPECT_EQ(h.reconnectDelays(), std::vector<double>{delay}) << status;
    }
    // An open resets the sequence.
    {
        std::lock_guard lock(h.mutex);
        h.ticketStatus = 200;
    }
    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.online());
    EXPECT_EQ(h.relay->reconnectAttempts(), 0);
}

void refuseTickets(RelayHarness& h, int status) {
    std::lock_guard lock(h.mutex);
    h.ticketStatus = status;
}

TEST(VelmoraRemoteRelay, NetworkBackTriesOnceAtOnceAndAFailureResumesTheBackOff) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    refuseTickets(h, 503);
    h.relayServer.dropAll();
    ASSERT_TRUE(h.reaches(BarRemoteStatus::Kind::offline));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(h.fireReconnect());
        ASSERT_TRUE(h.pumpUntil([&] { return !h.reconnectDelays().empty(); }));
    }
    ASSERT_EQ(h.reconnectDelays(), std::vector<double>{12.5});
    auto ticketsAsked = [&] {
        int count = 0;
        for (const auto& request : h.service.requests()) count += request.path == "/api/remote/ticket";
        return count;
    };
    int asked = ticketsAsked();

    // A burst of events: one early try replaces the long wait.
    for (int i = 0; i < 3; ++i) h.relay->networkMayBeBack();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{VelmoraRemoteRelay::kNetworkEventSettleDelay});
    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.pumpUntil([&] { return !h.reconnectDelays().empty(); }));
    EXPECT_EQ(ticketsAsked(), asked + 1);
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{24.5}) << "the back-off goes on where it was";

    // The next burst, with the service back, comes online and resets the sequence.
    refuseTickets(h, 200);
    h.relay->networkMayBeBack();
    h.dispatch.runUntilIdle();
    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.online());
    EXPECT_EQ(h.relay->reconnectAttempts(), 0);
}

TEST(VelmoraRemoteRelay, NetworkBackRestartsAnAttemptBegunBeforeIt) {
    RelayHarness h;
    auto relayQueue = h.dispatch.serialQueue("app.velmora.bar.remote-relay");
    h.relay->start();
    // The registration is on its way (the global queue has not sent it) when the network comes back.
    relayQueue->runAll();
    h.relay->networkMayBeBack();
    relayQueue->runAll();
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{VelmoraRemoteRelay::kNetworkEventSettleDelay});
    ASSERT_TRUE(h.fireReconnect());
    // The new attempt is the answer to this burst: the rest of it leaves it alone.
    h.relay->networkMayBeBack();
    relayQueue->runAll();
    EXPECT_TRUE(h.reconnectDelays().empty());

    ASSERT_TRUE(h.online());
    h.dispatch.runUntilIdle();
    int tickets = 0;
    for (const auto& request : h.service.requests()) tickets += request.path == "/api/remote/ticket";
    EXPECT_EQ(tickets, 1) << "the abandoned attempt's registration reply changed nothing";
    EXPECT_EQ(h.relayServer.upgrades().size(), 1u);
}

TEST(VelmoraRemoteRelay, NetworkBackLeavesAnOnlineOrRefusedRelayAlone) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    h.relay->networkMayBeBack();
    h.dispatch.runUntilIdle();
    EXPECT_TRUE(h.reconnectDelays().empty());
    EXPECT_EQ(h.lastStatus(), BarRemoteStatus::online());
    EXPECT_EQ(h.relayServer.upgrades().size(), 1u);
    EXPECT_TRUE(h.relayServer.clientCloses().empty());
    EXPECT_EQ(h.relayServer.openConnections(), 1);

    // A refused ticket waits its five minutes whatever the network does.
    refuseTickets(h, 401);
    h.relayServer.dropAll();
    ASSERT_TRUE(h.pumpUntil([&] { return h.reconnectDelays() == std::vector<double>{3.5}; }));
    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.pumpUntil([&] { return h.reconnectDelays() == std::vector<double>{300.5}; }));
    h.relay->networkMayBeBack();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{300.5});

    // Nor does a sleep shorten it.
    h.relay->willSleep();
    h.relay->didWake();
    h.dispatch.runUntilIdle();
    ASSERT_EQ(h.reconnectDelays().size(), 1u);
    EXPECT_NEAR(h.reconnectDelays()[0], 300.5, 5);
    h.relay->networkMayBeBack();
    h.dispatch.runUntilIdle();
    ASSERT_EQ(h.reconnectDelays().size(), 1u);
    EXPECT_NEAR(h.reconnectDelays()[0], 300.5, 5);
}

TEST(VelmoraRemoteRelay, SleepClosesTheRelayNormallyAndWakingReconnectsAtOnce) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    h.relay->willSleep();
    ASSERT_TRUE(h.pumpUntil([&] { return h.relayServer.clientCloses().size() == 1; }));
    EXPECT_EQ(h.relayServer.clientCloses()[0].code, 1000);
    EXPECT_EQ(h.relayServer.clientCloses()[0].reason, VelmoraRemoteRelay::kSleepMessage);
    EXPECT_EQ(h.lastStatus(), BarRemoteStatus::offline(VelmoraRemoteRelay::kSleepMessage));
    EXPECT_TRUE(h.reconnectDelays().empty()) << "nothing is tried while asleep";
    h.relay->networkMayBeBack();
    h.dispatch.runUntilIdle();
    EXPECT_TRUE(h.reconnectDelays().empty());

    h.relay->didWake();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{VelmoraRemoteRelay::kNetworkEventSettleDelay});
    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.online());
    EXPECT_EQ(h.relayServer.upgrades().size(), 2u);

    // A wake nobody announced: the socket from before it is not trusted.
    std::size_t reported = [&] {
        std::lock_guard lock(h.mutex);
        return h.statuses.size();
    }();
    h.relay->didWake();
    ASSERT_TRUE(h.pumpUntil([&] { return h.relayServer.clientCloses().size() == 2; }));
    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(h.mutex);
        return h.statuses.size() >= reported + 2 && h.statuses.back() == BarRemoteStatus::online();
    }));
    EXPECT_EQ(h.relayServer.upgrades().size(), 3u);
}

TEST(VelmoraRemoteRelay, SurvivesAHundredDroppedConnectionsWithoutLeaks) {
    {
        // Libraries open what they keep for the process's life on first use.
        RelayHarness warmUp;
        warmUp.relay->start();
        ASSERT_TRUE(warmUp.online());
    }
    int threads = testing::threadCount();
    int descriptors = testing::descriptorCount();
    {
        RelayHarness h;
        h.relay->start();
        ASSERT_TRUE(h.online());
        threads = std::max(threads, testing::threadCount());
        for (int i = 0; i < 100; ++i) {
            h.relayServer.dropAll();
            ASSERT_TRUE(h.reaches(BarRemoteStatus::Kind::offline)) << i;
            EXPECT_EQ(h.reconnectDelays(), std::vector<double>{3.5}) << "an open resets the back-off";
            ASSERT_TRUE(h.fireReconnect());
            ASSERT_TRUE(h.online()) << i;
            h.relayServer.broadcast(frame("c" + std::to_string(i), R"({"id":1,"method":"device.chatgpt.read","params":{}})"));
            ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("c" + std::to_string(i)).size() == 1; })) << i;
        }
        EXPECT_EQ(h.relayServer.openConnections(), 1);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(h.repliesOn("c" + std::to_string(i)).size(), 1u) << "duplicate reply";
    }
    EXPECT_TRUE(testing::backTo(threads, descriptors))
        << "threads " << testing::threadCount() << " (" << threads << "), descriptors " << testing::descriptorCount()
        << " (" << descriptors << ")";
}

TEST(VelmoraRemoteRelay, StopIsQuietAndFinal) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    h.relayServer.broadcast(frame("a", "hello"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.relay->localConnectionCount() == 1; }));
    auto before = h.statuses.size();
    h.relay->stop();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.statuses.size(), before) << "stop reports nothing";
    EXPECT_TRUE(h.reconnectDelays().empty());
    EXPECT_EQ(h.relay->localConnectionCount(), 0u);
    EXPECT_TRUE(testing::waitUntil([&] {
        auto closes = h.relayServer.clientCloses();
        return !closes.empty() && closes.back().code == 1000 && closes.back().reason == "Zovovud stopped";
    }));
    h.relay->start();
    h.dispatch.runUntilIdle();
    EXPECT_EQ(h.service.requests().size(), 2u) << "a stopped relay does not start again";
}

TEST(VelmoraRemoteRelay, ForwardsADeeplyNestedPayloadAsTextAndIgnoresADeeplyNestedFrame) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    // About 200 KB: a device request in shape, too deep to be one.
    const std::string deep = R"({"id":1,"method":"device.chatgpt.read","params":{"runId":)" + nested(100000) + "}}";
    const std::string deepFrame =
        R"({"v":1,"type":"relay.frame","channel":"outer","payload":"hello","extra":)" + nested(100000) + "}";
    h.relayServer.broadcast({frame("deep", deep), deepFrame,
                             frame("a", R"({"id":7,"method":"device.chatgpt.read","params":{"runId":"nope"}})")});
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("a").size() == 1 && h.repliesOn("deep").size() == 1; }));
    EXPECT_EQ(json::parse(h.repliesOn("a")[0]["payload"].get<std::string>())["id"], 7);
    EXPECT_TRUE(h.repliesOn("deep")[0]["payload"] == "local:" + deep);
    ASSERT_EQ(h.gateway.received().size(), 1u);
    EXPECT_TRUE(h.gateway.received()[0] == deep) << "forwarded unchanged";
    EXPECT_EQ(h.gateway.upgrades().size(), 1u) << "the too-deep frame opened nothing";
    EXPECT_TRUE(h.repliesOn("outer").empty());
}

TEST(VelmoraRemoteRelay, AMessageOverTheLimitClosesTheRelayWith1009AndReconnects) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    // The largest frame that fits still goes through.
    const std::string fits(VelmoraRemoteRelay::kMaxRelayMessageBytes - 1024, 'f');
    h.relayServer.broadcast(frame("fits", fits));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("fits").size() == 1; }));
    EXPECT_TRUE(h.repliesOn("fits")[0]["payload"] == "local:" + fits);

    h.relayServer.broadcast(frame("big", std::string(VelmoraRemoteRelay::kMaxRelayMessageBytes, 'x')));
    ASSERT_TRUE(h.reaches(BarRemoteStatus::Kind::offline));
    ASSERT_TRUE(testing::waitUntil([&] { return !h.relayServer.clientCloses().empty(); }));
    EXPECT_EQ(h.relayServer.clientCloses().back().code, 1009);
    EXPECT_EQ(h.reconnectDelays(), std::vector<double>{3.5});
    EXPECT_EQ(h.gateway.received().size(), 1u) << "nothing of the large message was forwarded";

    ASSERT_TRUE(h.fireReconnect());
    ASSERT_TRUE(h.online());
    h.relayServer.broadcast(frame("a", R"({"id":8,"method":"device.chatgpt.read","params":{"runId":"nope"}})"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("a").size() == 1; }));
}

TEST(VelmoraRemoteRelay, KeepsAtMostSixteenLocalConnectionsClosingTheLeastRecentlyUsed) {
    RelayHarness h;
    h.relay->start();
    ASSERT_TRUE(h.online());
    const int channels = static_cast<int>(VelmoraRemoteRelay::kMaxLocalChannels);
    std::vector<std::string> burst;
    for (int i = 0; i < channels; ++i) burst.push_back(frame("c" + std::to_string(i), "first"));
    h.relayServer.broadcast(burst);
    ASSERT_TRUE(h.pumpUntil([&] { return h.gateway.received().size() == static_cast<std::size_t>(channels); }));
    h.relayServer.broadcast({frame("c0", "again"), frame("new", "hello")});  // c1 is the least recently used
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("new").size() == 1; }));
    EXPECT_EQ(h.relay->localConnectionCount(), VelmoraRemoteRelay::kMaxLocalChannels);
    ASSERT_TRUE(testing::waitUntil([&] { return h.gateway.clientCloses().size() == 1; }));
    EXPECT_EQ(h.gateway.clientCloses()[0].reason, "Too many channels are open.");
    EXPECT_EQ(h.gateway.upgrades().size(), VelmoraRemoteRelay::kMaxLocalChannels + 1);

    // The closed channel opens again on its next frame.
    h.relayServer.broadcast(frame("c1", "back"));
    ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("c1").size() == 2; }));
    EXPECT_EQ(h.repliesOn("c1")[1]["payload"], "local:back");
    EXPECT_EQ(h.gateway.upgrades().size(), VelmoraRemoteRelay::kMaxLocalChannels + 2);
    EXPECT_EQ(h.relay->localConnectionCount(), VelmoraRemoteRelay::kMaxLocalChannels);
}

// Many channels, text piling up for a gateway that never opens, deep payloads
// and a flood of status requests: every request gets one answer, and once the
// relay stops the threads and descriptors it used are gone.
TEST(VelmoraRemoteRelay, AHostileBurstLeavesThreadsAndDescriptorsAtTheirBaseline) {
    testing::SilentPort silentGateway;
    {
        RelayHarness warmUp(silentGateway.url());
        warmUp.relay->start();
        ASSERT_TRUE(warmUp.online());
    }
    int threads = testing::threadCount();
    int descriptors = testing::descriptorCount();
    {
        RelayHarness h(silentGateway.url());
        h.relay->start();
        ASSERT_TRUE(h.online());
        threads = std::max(threads, testing::threadCount());
        std::vector<std::string> burst;
        for (int i = 0; i < 40; ++i) burst.push_back(frame("c" + std::to_string(i), "open " + std::to_string(i)));
        const std::string twoMiB(2 * 1024 * 1024, 'p');
        for (int i = 0; i < 3; ++i) burst.push_back(frame("c39", twoMiB));
        for (int i = 0; i < 4; ++i) {
            burst.push_back(frame("deep" + std::to_string(i), R"({"id":1,"method":"device.chatgpt.read","params":)" +
                                                                  nested(100000) + "}"));
        }
        const int statusRequests = 60;
        for (int i = 0; i < statusRequests; ++i) {
            burst.push_back(frame("status", json{{"id", i}, {"method", "device.codex.status"}}.dump()));
        }
        h.relayServer.broadcast(burst);
        ASSERT_TRUE(h.pumpUntil([&] { return h.repliesOn("status").size() == statusRequests; }));
        EXPECT_LE(h.relay->localConnectionCount(), VelmoraRemoteRelay::kMaxLocalChannels);
        std::set<int> answered;
        for (const auto& reply : h.repliesOn("status")) {
            json payload = json::parse(reply["payload"].get<std::string>());
            answered.insert(payload["id"].get<int>());
            bool busy = payload.contains("error") && payload["error"]["message"] == kBusy;
            EXPECT_TRUE(busy || payload["result"]["label"] == "Velmora Zovovud required") << payload.dump();
        }
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(statusRequests)) << "one answer per request";
        EXPECT_EQ(h.lastStatus(), BarRemoteStatus::online());
        h.relay->stop();
        h.dispatch.runUntilIdle();
    }
    EXPECT_TRUE(testing::backTo(threads, descriptors))
        << "threads " << testing::threadCount() << " (" << threads << "), descriptors " << testing::descriptorCount()
        << " (" << descriptors << ")";
}

}  // namespace
}  // namespace velmora
