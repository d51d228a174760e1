// How soon hosting is back after the network returns or the computer wakes,
// with the real `velmora-zovovud --headless` against the devservice (fake
// Pallas and Codex installed), as in the end-to-end tests.
//
// NetworkBackToOnline: both run in a network namespace of their own. The
// devservice drops the relay and the loopback link goes down with its
// routes, so every attempt fails at once until the back-off has grown to 12
// seconds (3, 6, then 12 plus up to 3); then the link comes up and the time
// until "online" is measured. Needs root (`ip netns`).
//
// WakeToOnline: a private bus stands in for the system bus with a logind
// stand-in that emits PrepareForSleep(true), then (false); the time from the
// wake to "online" is measured.
//
// Each round is one iteration; the figures are the mean and the worst.
//
//   build-rel/bench/reconnect_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "support/ReconnectSupport.hpp"

namespace velmora {
namespace {

constexpr const char* kOnline = "remote: online: This computer is connected.";
constexpr const char* kOffline = "remote: offline:";
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::vector<double>& times) {
    if (times.empty()) return state.SkipWithError("no round completed");
    state.counters["mean_ms"] = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    state.counters["worst_ms"] = *std::max_element(times.begin(), times.end());
    state.counters["rounds"] = static_cast<double>(times.size());
}

void NetworkBackToOnline(benchmark::State& state) {
    testing::NetworkNamespace network;
    if (!network.made) return state.SkipWithError("no network namespace (needs root and ip netns)");
    testing::MemberHome home;
    testing::Devservice service(network.launcher());
    auto app = network.launchHeadless(home.path(), service.url);
    if (!app->waitForLine(kOnline)) return state.SkipWithError("never online");
    std::vector<double> times;
    int online = 1;
    for (auto _ : state) {
        int offline = testing::linesStartingWith(app->output(), kOffline);
        if (!network.dropRelay(service.url) || !network.loseNetwork()) return state.SkipWithError("ip failed");
        if (!testing::waitUntil([&] { return testing::linesStartingWith(app->output(), kOffline) >= offline + 3; }, 90)) {
            return state.SkipWithError("the back-off did not grow");
        }
        auto back = Clock::now();
        network.setLoopback(true);
        if (!app->waitForLine(kOnline, ++online, 120)) return state.SkipWithError("not online again");
        times.push_back(millisecondsSince(back));
    }
    report(state, times);
}

void WakeToOnline(benchmark::State& state) {
    testing::MemberHome home;
    testing::Devservice service;
    testing::SleepingComputer computer(home.path());
    if (!computer.ready) return state.SkipWithError("no private bus");
    auto app = std::make_unique<testing::CollectedProcess>(
        VELMORA_EXECUTABLE, std::vector<std::string>{"--headless"},
        EnvironmentMap{{"HOME", home.path()},
                       {"PATH", "/usr/bin:/bin"},
                       {"LANG", "C.UTF-8"},
                       {"VELMORA_SERVICE_URL", service.url},
                       {"FAKE_PALLAS_PID_FILE", home.path() + "/pallas.pid"},
                       {"DBUS_SYSTEM_BUS_ADDRESS", computer.address}});
    if (!app->waitForLine(kOnline) || !computer.logind->waitForLine("watched")) return state.SkipWithError("never online");
    std::vector<double> times;
    int online = 1;
    int asleep = 0;
    for (auto _ : state) {
        computer.sleep();
        if (!app->waitForLine("remote: offline: This computer is going to sleep.", ++asleep)) {
            return state.SkipWithError("did not go to sleep");
        }
        auto woke = Clock::now();
        computer.wake();
        if (!app->waitForLine(kOnline, ++online, 120)) return state.SkipWithError("not online again");
        times.push_back(millisecondsSince(woke));
    }
    report(state, times);
}

BENCHMARK(NetworkBackToOnline)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(WakeToOnline)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
