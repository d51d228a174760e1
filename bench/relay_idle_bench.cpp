// The idle cost of being online: the real `velmora-zovovud --headless` in a
// temporary HOME (fake Pallas and Codex installed) comes online against the
// devservice, then sits for a minute with nothing but its keep-alive pings.
// The CPU time (user + system, from /proc/PID/stat) and the resident memory
// (VmRSS, from /proc/PID/status) of the application process are read at the
// start and at the end of the minute; the runtime child is not counted.
// run_ms is the same CPU time at nanosecond resolution from the scheduler's
// per-thread statistics; cpu_share and run_share are the CPU time over the
// wall time of the minute (1.0 = one core).
//
//   build-rel/bench/relay_idle_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "support/HostingSupport.hpp"

namespace velmora {
namespace {

constexpr const char* kOnline = "remote: online: This computer is connected.";
constexpr auto kWindow = std::chrono::seconds(60);
// Coming online leaves threads of the global queue behind, which retire
// after 20 seconds idle; the minute starts once they have.
constexpr auto kSettle = std::chrono::seconds(25);

struct Sample {
    double cpuSeconds = -1;
    // /proc/PID/stat counts in clock ticks of 10 ms, too coarse for an idle
    // minute: each thread's run time in nanoseconds from its schedstat.
    std::map<std::string, double> threadSeconds;
    double residentKiB = -1;
    std::chrono::steady_clock::time_point at;
};

// The run time the threads spent between two samples: a thread that ended
// in between is not counted, one that began is counted in full.
double runSecondsBetween(const Sample& start, const Sample& end) {
    double total = 0;
    for (const auto& [thread, seconds] : end.threadSeconds) {
        auto before = start.threadSeconds.find(thread);
        total += seconds - (before == start.threadSeconds.end() ? 0 : before->second);
    }
    return total;
}

Sample sample(pid_t pid) {
    Sample result;
    result.at = std::chrono::steady_clock::now();
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat = testing::readFile(base + "/stat");
    if (auto paren = stat.rfind(')'); paren != std::string::npos) {
        // After the command name: state is field 3, utime 14 and stime 15.
        std::istringstream fields(stat.substr(paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index == 14) utime = std::stoull(field);
            if (index == 15) stime = std::stoull(field);
        }
        result.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
        std::istringstream schedstat(testing::readFile(task.path().string() + "/schedstat"));
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds) result.threadSeconds[task.path().filename()] = static_cast<double>(nanoseconds) / 1e9;
    }
    std::istringstream status(testing::readFile(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) result.residentKiB = std::stod(line.substr(6));
    }
    return result;
}

// Lines of the remote status the application printed so far.
std::size_t remoteReports(const std::string& output) {
    std::size_t count = 0;
    for (auto at = output.find("remote: "); at != std::string::npos; at = output.find("remote: ", at + 1)) ++count;
    return count;
}

void IdleOnlineMinute(benchmark::State& state) {
    testing::MemberHome home;
    testing::Devservice service;
    testing::CollectedProcess app(VELMORA_EXECUTABLE, {"--headless"},
                                  {{"HOME", home.path()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"LANG", "C.UTF-8"},
                                   {"VELMORA_SERVICE_URL", service.url},
                                   {"FAKE_PALLAS_PID_FILE", home.path() + "/pallas.pid"}});
    if (!app.waitForLine(kOnline)) {
        state.SkipWithError("the application did not come online");
        return;
    }
    const pid_t pid = app.child->pid();
    std::this_thread::sleep_for(kSettle);
    Sample start, end;
    std::size_t before = 0;
    for (auto _ : state) {
        before = remoteReports(app.output());
        start = sample(pid);
        // The measurement window itself: the application is left alone.
        std::this_thread::sleep_for(kWindow);
        end = sample(pid);
    }
    if (remoteReports(app.output()) != before) {
        state.SkipWithError("the application reported a change during the minute");
        return;
    }
    if (start.cpuSeconds < 0 || end.residentKiB < 0) {
        state.SkipWithError("/proc could not be read");
        return;
    }
    double wall = std::chrono::duration<double>(end.at - start.at).count();
    double cpu = end.cpuSeconds - start.cpuSeconds;
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_share"] = cpu / wall;
    state.counters["run_ms"] = runSecondsBetween(start, end) * 1000;
    state.counters["run_share"] = runSecondsBetween(start, end) / wall;
    state.counters["threads_start"] = static_cast<double>(start.threadSeconds.size());
    state.counters["threads_end"] = static_cast<double>(end.threadSeconds.size());
    state.counters["rss_start_KiB"] = start.residentKiB;
    state.counters["rss_end_KiB"] = end.residentKiB;
    state.counters["rss_growth_KiB"] = end.residentKiB - start.residentKiB;
    app.terminate();
}

BENCHMARK(IdleOnlineMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
