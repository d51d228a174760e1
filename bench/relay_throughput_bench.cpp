// Round trips through the relay, each next to a plain loopback WebSocket echo
// measured in the same run. In every case the same loopback test server sends
// the same relay frames and counts what comes back:
//
//   PlainEcho           server -> a bare Beast client that echoes each text -> server
//   RelayDeviceRequest  server -> relay -> dispatcher ("device.chatgpt.read" of an
//                       unknown run, answered at once) -> relay -> server
//   RelayForwardedFrame server -> relay -> the runtime's gateway (an echo) -> relay -> server
//
// The argument is the number of frames in flight: 1 measures one round trip
// at a time, 64 sends bursts of 64 and waits for each whole burst. The two
// set-ups of a benchmark live side by side and take turns in slices of 256
// frames, so that the load of a shared machine falls on both alike; the
// counters give both rates and their ratio (relay over plain echo).
//
//   build-rel/bench/relay_throughput_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "remote/VelmoraRemoteRelay.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackWebSocketServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

std::string relayFrame(const std::string& payload) {
    return json{{"v", 1}, {"type", "relay.frame"}, {"channel", "bench"}, {"payload", payload}}.dump();
}

// An unknown run of the right shape: the dispatcher answers with an error reply at once.
const std::string kDeviceRequest = relayFrame(
    json{{"id", 1}, {"method", "device.chatgpt.read"}, {"params", {{"runId", std::string(43, 'r')}}}}.dump());
// A method the dispatcher does not own, so the relay forwards it to the gateway.
const std::string kRuntimeRequest =
    relayFrame(json{{"id", 1}, {"method", "runtime.ping"}, {"params", {{"runId", std::string(43, 'r')}}}}.dump());

// Counts the texts the test server received and lets the driver wait for a total.
class Tally {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(std::size_t total) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= total; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
};

// The test server that drives every case: it sends frames and counts the replies.
struct Driver {
    Driver() {
        server.setResponder([this](const std::string&) {
            tally.add();
            return std::vector<std::string>{};
        });
    }
    // Sends `total` frames, `inFlight` at a time, and waits for each group to
    // come back; the seconds it took, or a negative number when replies stopped.
    double slice(const std::string& text, std::size_t inFlight, std::size_t total) {
        auto begin = std::chrono::steady_clock::now();
        const std::vector<std::string> group(inFlight, text);
        std::size_t expected = tally.count();
        for (std::size_t sent = 0; sent < total; sent += inFlight) {
            server.broadcast(group);
            expected += inFlight;
            if (!tally.waitFor(expected)) return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    // One frame there and back before timing, so that every connection is up.
    bool warmUp(const std::string& text) {
        std::size_t expected = tally.count() + 1;
        server.broadcast(text);
        return tally.waitFor(expected);
    }

    Tally tally;
    testing::LoopbackWebSocketServer server;
};

// The plain echo: a bare Beast client that sends back every text it receives.
struct EchoClient {
    explicit EchoClient(Driver& driver) {
        WebSocketEvents events;
        events.onMessage = [this](const std::string& data, bool) {
            if (auto* open = connection.load()) open->sendText(data);
        };
        client = connector.connect({driver.server.url("/echo"), {}}, events);
        connection = client.get();
    }
    ~EchoClient() { client->close(1000, "done"); }
    bool ready(Driver& driver) { return testing::waitUntil([&] { return driver.server.openConnections() == 1; }); }

    BeastWebSocketConnector connector;
    std::atomic<WebSocketConnection*> connection{nullptr};
    std::shared_ptr<WebSocketConnection> client;
};

// The relay on the real platform (its own queues and threads), registered
// against a loopback service and online with the driver's server as its relay.
struct OnlineRelay {
    explicit OnlineRelay(Driver& driver)
        : service([&](const testing::RecordedRequest& request) {
              if (request.path == "/api/remote/devices") return testing::CannedResponse{200, "{}"};
              if (request.path == "/api/remote/ticket") {
                  return testing::CannedResponse{200, json{{"url", driver.server.url("/relay")}, {"ticket", "T"}}.dump()};
              }
              return testing::CannedResponse{404, ""};
          }) {
        VelmoraRemoteRelay::Settings settings;
        settings.accessToken = "vlm_guest_bench";
        settings.apiBaseURL = service.baseURL() + "/api";
        settings.appVersion = "1.0.0";
        settings.deviceName = "Bench";
        settings.identity = {"device-id-0123456789abcdefghijkl", "BPublicKey"};
        settings.localGatewayURL = gateway.url("/gateway");
        settings.jitter = [] { return 0.0; };
        settings.onStatus = [this](const BarRemoteStatus& status) { online = status.kind == BarRemoteStatus::Kind::online; };
        control = std::make_shared<VelmoraCodexRemoteControl>(t.platform);
        relay = VelmoraRemoteRelay::create(t.platform, settings, control);
        relay->start();
    }
    ~OnlineRelay() { relay->stop(); }
    bool ready(Driver& driver) {
        return testing::waitUntil([&] { return online.load() && driver.server.openConnections() == 1; });
    }

    testing::TestPlatform t;
    testing::LoopbackHttpServer service;
    testing::LoopbackWebSocketServer gateway;  // echoes every text
    std::atomic<bool> online{false};
    std::shared_ptr<VelmoraCodexRemoteControl> control;
    std::shared_ptr<VelmoraRemoteRelay> relay;
};

constexpr std::size_t kSlice = 256;

void againstPlainEcho(benchmark::State& state, const std::string& text) {
    const auto inFlight = static_cast<std::size_t>(state.range(0));
    Driver echoDriver, relayDriver;
    EchoClient echo(echoDriver);
    OnlineRelay relay(relayDriver);
    if (!echo.ready(echoDriver) || !echoDriver.warmUp(text)) {
        state.SkipWithError("the echo client did not connect");
        return;
    }
    if (!relay.ready(relayDriver) || !relayDriver.warmUp(text)) {
        state.SkipWithError("the relay did not come online and answer");
        return;
    }
    double echoSeconds = 0, relaySeconds = 0;
    bool echoFirst = true;
    for (auto _ : state) {
        double first = (echoFirst ? echoDriver : relayDriver).slice(text, inFlight, kSlice);
        double second = (echoFirst ? relayDriver : echoDriver).slice(text, inFlight, kSlice);
        if (first < 0 || second < 0) {
            state.SkipWithError("replies stopped coming back");
            return;
        }
        echoSeconds += echoFirst ? first : second;
        relaySeconds += echoFirst ? second : first;
        echoFirst = !echoFirst;
    }
    const double frames = static_cast<double>(state.iterations() * kSlice);
    state.counters["relay_per_s"] = frames / relaySeconds;
    state.counters["echo_per_s"] = frames / echoSeconds;
    state.counters["ratio"] = echoSeconds / relaySeconds;
}

void RelayDeviceRequest(benchmark::State& state) { againstPlainEcho(state, kDeviceRequest); }
void RelayForwardedFrame(benchmark::State& state) { againstPlainEcho(state, kRuntimeRequest); }

BENCHMARK(RelayDeviceRequest)->Arg(1)->Arg(64)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(RelayForwardedFrame)->Arg(1)->Arg(64)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
