// What a Codex task costs while it waits for its turn to end: the real
// `velmora-zovovud --headless` in a temporary HOME comes online against the
// devservice; after a quiet minute (the baseline) it is handed a voice task
// whose turn never ends (fake_codex_task, VELMORA_CODEX_NO_OPEN=1), and sits
// for another minute while the task's completion wait polls the thread once
// a second. CPU time (user + system, per-thread scheduler run time in
// nanoseconds) of the application and of the task's app-server child is read
// at the start and end of each minute. wait_cpu_share is the application's
// CPU over wall time during the wait (1.0 = one core); per_30_min_s
// extrapolates the application's and the child's CPU to the 30-minute wait.
//
//   build-rel/bench/codex_task_wait_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/HostingSupport.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

constexpr const char* kOnline = "remote: online: This computer is connected.";
constexpr auto kWindow = std::chrono::seconds(60);
// Coming online leaves threads of the global queue behind, which retire after 20 seconds idle.
constexpr auto kSettle = std::chrono::seconds(25);

// Run time of all the process's threads, in seconds, from their schedstat.
double runSeconds(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream schedstat(testing::readFile(task.path().string() + "/schedstat"));
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds) total += static_cast<double>(nanoseconds) / 1e9;
    }
    return total;
}

int threadCount(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

// Seconds of CPU used over the window by the process (threads that ended in
// between are not counted, which only makes the figure smaller by what they
// used before).
double cpuOver(pid_t pid, std::chrono::seconds window) {
    double before = runSeconds(pid);
    std::this_thread::sleep_for(window);
    return runSeconds(pid) - before;
}

void CodexTaskCompletionWait(benchmark::State& state) {
    testing::MemberHome home;
    testing::Devservice service;
    testing::writeFile(home.path() + "/.codex/fake-task.json", R"({"turn": {"finishAfter": -1}})");
    testing::CollectedProcess app(VELMORA_EXECUTABLE, {"--headless"},
                                  {{"HOME", home.path()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"LANG", "C.UTF-8"},
                                   {"VELMORA_SERVICE_URL", service.url},
                                   {"FAKE_PALLAS_PID_FILE", home.path() + "/pallas.pid"},
                                   {"VELMORA_CODEX_BIN", testing::kFakes + "fake_codex_task"},
                                   {"VELMORA_CODEX_NO_OPEN", "1"}});
    if (!app.waitForLine(kOnline)) {
        state.SkipWithError("the application did not come online");
        return;
    }
    const pid_t pid = app.child->pid();
    std::this_thread::sleep_for(kSettle);
    double idle = 0, waiting = 0, child = 0;
    int threadsIdle = 0, threadsWaiting = 0;
    for (auto _ : state) {
        threadsIdle = threadCount(pid);
        idle = cpuOver(pid, kWindow);
        json started = service.request("voice", 1, "device.codex.task",
                                       {{"text", "Build my site"}, {"intelligenceSource", "velmora"}});
        if (started["result"]["status"] != "working") {
            state.SkipWithError(("the task did not start: " + started.dump()).c_str());
            return;
        }
        std::string transcript = testing::readFile(home.path() + "/.codex/fake-task-transcript.jsonl");
        pid_t codex = json::parse(transcript.substr(0, transcript.find('\n')))["launch"]["pid"];
        // Starting the task leaves a global-queue thread behind for a while.
        std::this_thread::sleep_for(kSettle);
        threadsWaiting = threadCount(pid);
        double childBefore = runSeconds(codex);
        waiting = cpuOver(pid, kWindow);
        child = runSeconds(codex) - childBefore;
    }
    double minute = std::chrono::duration<double>(kWindow).count();
    state.counters["idle_cpu_ms"] = idle * 1000;
    state.counters["wait_cpu_ms"] = waiting * 1000;
    state.counters["wait_cpu_share"] = waiting / minute;
    state.counters["child_cpu_ms"] = child * 1000;
    state.counters["per_30_min_s"] = (waiting + child) * 30;
    state.counters["threads_idle"] = threadsIdle;
    state.counters["threads_waiting"] = threadsWaiting;
    app.terminate();
}

BENCHMARK(CodexTaskCompletionWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
