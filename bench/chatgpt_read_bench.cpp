// Two ChatGPT runs stream thousands of deltas each from the fake Codex while
// a third thread polls `read` in a loop. Reports the latency of `read`
// (median and 99th percentile, microseconds) and the time per delta from
// "start" to both runs completed (the worker's per-delta cost, an upper bound
// that includes the fake's writing and the pipe).
//
// Run: <build>/bench/chatgpt_read_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/ChatTestSupport.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// With `pollPause` zero the reads run back to back; otherwise the poller
// sleeps between reads, leaving the cores to the workers.
void streamTwoRuns(benchmark::State& state, std::chrono::milliseconds pollPause) {
    const int deltas = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    double perDelta = 0;
    for (auto _ : state) {
        testing::TestPlatform t;
        testing::CodexHome codex{t};
        codex.scenario("stream:" + std::to_string(deltas));
        auto engine = VelmoraChatGPTSubscription::create(
            t.platform, [] { return std::optional<std::string>(testing::kFakeCodex); });
        auto begin = Clock::now();
        for (char tag : {'a', 'b'}) engine->perform("start", {{"runId", testing::runIdentifier(tag)}, {"prompt", "go"}});
        int finished = 0;
        while (finished < 2) {
            finished = 0;
            for (char tag : {'a', 'b'}) {
                auto before = Clock::now();
                json snapshot = engine->perform("read", {{"runId", testing::runIdentifier(tag)}});
                latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                if (snapshot["state"] != "running") {
                    if (snapshot["state"] != "completed" || snapshot["text"].get<std::string>().size() != std::size_t(deltas)) {
                        state.SkipWithError("a run did not complete with every delta");
                        return;
                    }
                    ++finished;
                }
            }
            if (pollPause.count() > 0) std::this_thread::sleep_for(pollPause);
        }
        perDelta += std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / (2.0 * deltas);
        engine->stop();
        testing::waitUntil([&] { return engine.use_count() == 1; });
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) { return latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))]; };
    state.counters["reads"] = static_cast<double>(latencies.size());
    state.counters["read_p50_us"] = percentile(0.5);
    state.counters["read_p99_us"] = percentile(0.99);
    state.counters["per_delta_us"] = perDelta / static_cast<double>(state.iterations());
}

void ReadWhileTwoRunsStream(benchmark::State& state) { streamTwoRuns(state, std::chrono::milliseconds(0)); }
void TwoRunsStreamWithRareReads(benchmark::State& state) { streamTwoRuns(state, std::chrono::milliseconds(20)); }

BENCHMARK(ReadWhileTwoRunsStream)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(TwoRunsStreamWithRareReads)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
