// The cost of being online: the real `velmora-zovovud --headless` in a
// temporary HOME (fake Pallas and Codex installed) comes online against the
// devservice and is left alone; the runtime child is not counted.
//
//   IdleOnlineMinute  one minute with nothing but the keep-alive ping every
//                     20 seconds: CPU time, wake-ups (voluntary context
//                     switches), threads and resident memory.
//   BurstThenIdle     a burst of large relay frames (a 2,000,000-character
//                     prompt, device requests on four channels with 1 MB names,
//                     one forwarded frame on each of 500 channels), then 30
//                     seconds idle: resident memory before, right after and
//                     30 seconds later.
//
// With VELMORA_BENCH_BEFORE set to another build of the executable, that one
// runs side by side with this build's in the same minute, each against a
// devservice of its own; counters are prefixed "before_" and "after_".
//
// Threads come and go (idle workers retire), so /proc/PID/task is read every
// 100 ms through the window: a thread's run time and switches count from
// when it was first seen (zero when it began inside the window) to when it
// was last seen. cpu_ms is the run time in nanoseconds from each thread's
// schedstat; ticks_ms the coarse utime + stime of /proc/PID/stat.
//
//   build-rel/bench/relay_idle_bench
//   VELMORA_BENCH_BEFORE=build-before/rel/bin/velmora-zovovud build-rel/bench/relay_idle_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/HostingSupport.hpp"

namespace velmora {
namespace {

constexpr const char* kOnline = "remote: online: This computer is connected.";
constexpr auto kWindow = std::chrono::seconds(60);
constexpr auto kAfterBurst = std::chrono::seconds(30);
// Coming online leaves workers behind, which retire once idle; the window
// starts after they have.
constexpr auto kSettle = std::chrono::seconds(25);
constexpr auto kPoll = std::chrono::milliseconds(100);

struct ThreadSeen {
    std::string name;
    double firstRun = 0, lastRun = 0;
    long long firstSwitches = 0, lastSwitches = 0;
    bool bornInWindow = false;
};

struct Window {
    std::map<std::string, ThreadSeen> threads;
    int maxThreads = 0;
    int births = 0;
};

std::string field(const std::string& status, const std::string& name) {
    auto at = status.find(name + ":");
    if (at == std::string::npos) return {};
    auto end = status.find('\n', at);
    std::string value = status.substr(at + name.size() + 1, end - at - name.size() - 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

double residentKiB(pid_t pid) {
    std::string value = field(testing::readFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
    return value.empty() ? -1 : std::stod(value);
}

int threadCount(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

double tickSeconds(pid_t pid) {
    std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string value;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> value && index <= 15; ++index) {
        if (index == 14) utime = std::stoull(value);
        if (index == 15) stime = std::stoull(value);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void poll(pid_t pid, Window& window, bool first) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator(base, error)) {
        ++count;
        const std::string tid = task.path().filename();
        std::string status = testing::readFile(task.path().string() + "/status");
        std::istringstream schedstat(testing::readFile(task.path().string() + "/schedstat"));
        unsigned long long nanoseconds = 0;
        if (!(schedstat >> nanoseconds) || status.empty()) continue;
        double run = static_cast<double>(nanoseconds) / 1e9;
        long long switches = std::atoll(field(status, "voluntary_ctxt_switches").c_str());
        auto [seen, added] = window.threads.try_emplace(tid);
        if (added) {
            seen->second.name = field(status, "Name");
            seen->second.bornInWindow = !first;
            seen->second.firstRun = first ? run : 0;
            seen->second.firstSwitches = first ? switches : 0;
            if (!first) ++window.births;
        }
        seen->second.lastRun = run;
        seen->second.lastSwitches = switches;
    }
    window.maxThreads = std::max(window.maxThreads, count);
}

// One application online against its own devservice.
struct Host {
    Host(std::string label, const std::string& executable)
        : label(std::move(label)),
          app(executable, {"--headless"},
              {{"HOME", home.path()},
               {"PATH", "/usr/bin:/bin"},
               {"LANG", "C.UTF-8"},
               {"VELMORA_SERVICE_URL", service.url},
               {"FAKE_PALLAS_PID_FILE", home.path() + "/pallas.pid"}}) {}

    pid_t pid() { return app.child->pid(); }

    std::string label;
    testing::MemberHome home;
    testing::Devservice service;
    testing::CollectedProcess app;
};

std::vector<std::unique_ptr<Host>> startHosts(benchmark::State& state) {
    std::vector<std::unique_ptr<Host>> hosts;
    if (const char* before = std::getenv("VELMORA_BENCH_BEFORE"); before && *before) {
        hosts.push_back(std::make_unique<Host>("before_", before));
    }
    hosts.push_back(std::make_unique<Host>(hosts.empty() ? "" : "after_", VELMORA_EXECUTABLE));
    for (auto& host : hosts) {
        if (!host->app.waitForLine(kOnline)) {
            state.SkipWithError("an application did not come online");
            return {};
        }
    }
    std::this_thread::sleep_for(kSettle);
    return hosts;
}

void IdleOnlineMinute(benchmark::State& state) {
    auto hosts = startHosts(state);
    if (hosts.empty()) return;
    std::vector<Window> windows(hosts.size());
    std::vector<double> ticksStart(hosts.size()), ticksEnd(hosts.size());
    double wall = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            ticksStart[i] = tickSeconds(hosts[i]->pid());
            poll(hosts[i]->pid(), windows[i], true);
        }
        while (std::chrono::steady_clock::now() - start < kWindow) {
            std::this_thread::sleep_for(kPoll);
            for (std::size_t i = 0; i < hosts.size(); ++i) poll(hosts[i]->pid(), windows[i], false);
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) ticksEnd[i] = tickSeconds(hosts[i]->pid());
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const auto& host = *hosts[i];
        const auto& window = windows[i];
        double run = 0;
        long long switches = 0;
        std::fprintf(stderr, "%sthreads over the minute (tid name: run ms, voluntary switches)\n", host.label.c_str());
        for (const auto& [tid, seen] : window.threads) {
            double threadRun = seen.lastRun - seen.firstRun;
            long long threadSwitches = seen.lastSwitches - seen.firstSwitches;
            run += threadRun;
            switches += threadSwitches;
            std::fprintf(stderr, "  %s %s%s: %.2f ms, %lld\n", tid.c_str(), seen.name.c_str(),
                         seen.bornInWindow ? " (new)" : "", threadRun * 1000, threadSwitches);
        }
        double perMinute = 60.0 / wall;
        state.counters[host.label + "cpu_ms"] = run * 1000 * perMinute;
        state.counters[host.label + "ticks_ms"] = (ticksEnd[i] - ticksStart[i]) * 1000 * perMinute;
        state.counters[host.label + "wakeups"] = static_cast<double>(switches) * perMinute;
        state.counters[host.label + "threads"] = threadCount(hosts[i]->app.child->pid());
        state.counters[host.label + "threads_max"] = window.maxThreads;
        state.counters[host.label + "thread_births"] = window.births;
        state.counters[host.label + "rss_KiB"] = residentKiB(hosts[i]->app.child->pid());
    }
    for (auto& host : hosts) host->app.terminate();
}

std::string request(const std::string& method, const nlohmann::json& params) {
    return nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump();
}

// Sent as a phone would, each waiting for its answer, eight at a time.
void burst(Host& host) {
    std::vector<std::pair<std::string, std::string>> sends;
    sends.emplace_back("prompt", request("device.chatgpt.start", {{"runId", std::string(43, 'r')},
                                                                  {"prompt", std::string(2'000'000, 'p')}}));
    for (int i = 0; i < 4; ++i) {
        sends.emplace_back(std::string(1024 * 1024, 'c') + std::to_string(i), request("device.codex.lastTask", {}));
    }
    for (int i = 0; i < 500; ++i) sends.emplace_back("channel-" + std::to_string(i), request("runtime.ping", {}));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 8; ++s) {
        senders.emplace_back([&] {
            testing::Devservice* service = &host.service;
            for (std::size_t i; (i = next++) < sends.size();) {
                service->call("POST", "/_dev/phone",
                              {{"channel", sends[i].first}, {"payload", sends[i].second}, {"timeout", 30}});
            }
        });
    }
    for (auto& sender : senders) sender.join();
}

void BurstThenIdle(benchmark::State& state) {
    auto hosts = startHosts(state);
    if (hosts.empty()) return;
    std::vector<double> before(hosts.size()), after(hosts.size()), later(hosts.size());
    std::vector<int> threadsAfter(hosts.size()), threadsLater(hosts.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < hosts.size(); ++i) before[i] = residentKiB(hosts[i]->pid());
        std::vector<std::thread> bursts;
        for (auto& host : hosts) bursts.emplace_back([&host] { burst(*host); });
        for (auto& b : bursts) b.join();
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            after[i] = residentKiB(hosts[i]->pid());
            threadsAfter[i] = threadCount(hosts[i]->pid());
        }
        std::this_thread::sleep_for(kAfterBurst);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            later[i] = residentKiB(hosts[i]->pid());
            threadsLater[i] = threadCount(hosts[i]->pid());
        }
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& label = hosts[i]->label;
        state.counters[label + "rss_before_KiB"] = before[i];
        state.counters[label + "rss_after_KiB"] = after[i];
        state.counters[label + "rss_30s_KiB"] = later[i];
        state.counters[label + "threads_after"] = threadsAfter[i];
        state.counters[label + "threads_30s"] = threadsLater[i];
    }
    for (auto& host : hosts) host->app.terminate();
}

BENCHMARK(IdleOnlineMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BurstThenIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
