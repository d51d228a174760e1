// Threads, descriptors and resident memory (VmRSS) of a process holding one
// relay connection, around a burst of hostile frames: 40 channels, 12 frames
// of 3.9 MiB for the local gateway, 8 deeply nested payloads and 8 deeply
// nested frames of about 200 KB, and 300 "device.codex.status" requests.
// The service and the gateway run in a forked child so that what they keep
// does not count. Samples: online and settled; right after the burst was
// answered; settled again (idle workers of the global queue retire after
// 20 seconds; the local channels stay open); after malloc_trim; after the
// relay stopped.
//
//   build-rel/bench/relay_hostile_bench

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "support/ResourceCounts.hpp"
#include "remote/VelmoraRemoteRelay.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackWebSocketServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
constexpr int kStatusRequests = 300;
constexpr auto kSettle = std::chrono::seconds(25);

std::string frame(const std::string& channel, const std::string& payload) {
    return json{{"v", 1}, {"type", "relay.frame"}, {"channel", channel}, {"payload", payload}}.dump();
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void writeLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::perror("write");
}

// The child: service, relay server and gateway; sends the burst when asked and
// says when every status request was answered.
int serve(int commands, int answers) {
    testing::LoopbackWebSocketServer relayServer;
    testing::LoopbackWebSocketServer gateway;
    relayServer.setResponder([](const std::string&) { return std::vector<std::string>{}; });
    gateway.setResponder([](const std::string& text) { return std::vector<std::string>{"local:" + text}; });
    testing::LoopbackHttpServer service([&](const testing::RecordedRequest& request) {
        if (request.path == "/api/remote/devices") return testing::CannedResponse{200, "{}"};
        if (request.path == "/api/remote/ticket") {
            return testing::CannedResponse{200, json{{"url", relayServer.url("/relay")}, {"ticket", "T"}}.dump()};
        }
        return testing::CannedResponse{404, ""};
    });
    writeLine(answers, service.baseURL() + " " + gateway.url("/gateway"));
    for (;;) {
        std::string command = readLine(commands);
        if (command != "burst") return 0;
        std::vector<std::string> burst;
        for (int i = 0; i < 40; ++i) burst.push_back(frame("c" + std::to_string(i), "hello"));
        const std::string large(VelmoraRemoteRelay::kMaxRelayMessageBytes - 100 * 1024, 'p');
        for (int i = 0; i < 12; ++i) burst.push_back(frame("big" + std::to_string(i % 4), large));
        for (int i = 0; i < 8; ++i) {
            burst.push_back(frame("deep" + std::to_string(i),
                                  R"({"id":1,"method":"device.chatgpt.read","params":{"runId":)" + nested(100000) + "}}"));
            burst.push_back(R"({"v":1,"type":"relay.frame","channel":"x","payload":"y","extra":)" + nested(100000) + "}");
        }
        for (int i = 0; i < kStatusRequests; ++i) {
            burst.push_back(frame("status", json{{"id", i}, {"method", "device.codex.status"}}.dump()));
        }
        relayServer.broadcast(burst);
        int busy = 0;
        testing::waitUntil(
            [&] {
                int statusReplies = 0;
                busy = 0;
                for (const auto& text : relayServer.received()) {
                    if (text.size() > 4096) continue;
                    json value = json::parse(text, nullptr, false);
                    if (!value.is_object() || value["channel"] != "status") continue;
                    ++statusReplies;
                    busy += value["payload"].get<std::string>().find("busy") != std::string::npos;
                }
                return statusReplies >= kStatusRequests;
            },
            120);
        writeLine(answers, "done " + std::to_string(busy));
    }
}

struct Sample {
    int threads = 0;
    int descriptors = 0;
    long residentKiB = 0;
};

Sample sample() {
    Sample result{testing::threadCount(), testing::descriptorCount() - 1, 0};
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) result.residentKiB = std::stol(line.substr(6));
    }
    return result;
}

void print(const char* phase, const Sample& s) {
    std::printf("%-34s threads %4d  descriptors %4d  VmRSS %8ld KiB\n", phase, s.threads, s.descriptors, s.residentKiB);
    std::fflush(stdout);
}

int run() {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::_exit(serve(toChild[0], fromChild[1]));
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::istringstream addresses(readLine(fromChild[0]));
    std::string serviceURL, gatewayURL;
    addresses >> serviceURL >> gatewayURL;

    testing::TestPlatform t;
    std::mutex mutex;
    BarRemoteStatus last = BarRemoteStatus::checking();
    VelmoraRemoteRelay::Settings settings;
    settings.accessToken = "vlm_guest_bench";
    settings.apiBaseURL = serviceURL + "/api";
    settings.appVersion = "1.0.0";
    settings.deviceName = "Bench";
    settings.identity = {"device-id-0123456789abcdefghijkl", "BPublicKey"};
    settings.localGatewayURL = gatewayURL;
    settings.onStatus = [&](const BarRemoteStatus& status) {
        std::lock_guard lock(mutex);
        last = status;
    };
    auto control = std::make_shared<VelmoraCodexRemoteControl>(t.platform);
    auto relay = VelmoraRemoteRelay::create(t.platform, settings, control);
    relay->start();
    auto online = [&] {
        std::lock_guard lock(mutex);
        return last == BarRemoteStatus::online();
    };
    if (!testing::waitUntil(online, 60)) {
        std::cerr << "the relay did not come online\n";
        return 1;
    }
    std::this_thread::sleep_for(kSettle);
    print("online, settled", sample());

    writeLine(toChild[1], "burst");
    std::string done = readLine(fromChild[0]);
    print("burst answered", sample());
    std::printf("  %s of %d status requests answered busy; %zu local channels open; %s\n", done.substr(5).c_str(),
                kStatusRequests, relay->localConnectionCount(), online() ? "online" : "not online");

    std::this_thread::sleep_for(kSettle);
    print("settled (channels still open)", sample());
    ::malloc_trim(0);
    print("after malloc_trim", sample());

    relay->stop();
    testing::waitUntil([] { return false; }, 3);  // the background closes end within their close wait
    ::malloc_trim(0);
    print("relay stopped, after malloc_trim", sample());

    writeLine(toChild[1], "quit");
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

}  // namespace
}  // namespace velmora

int main() { return velmora::run(); }
