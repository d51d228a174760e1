// Start-to-exit cost of the credential helper mode, each next to a plain
// process start measured in the same run.
//
//   build-*/bench/credential_helper_bench
//
// CredentialHelperTestToken should stay within a few milliseconds of
// TrivialProcess: the helper's path must not load or set up anything it does
// not use. CredentialHelperFullPath looks the pass up (login shell,
// secret-tool, the credentials file) and checks it against a loopback service.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/LoopbackHttpServer.hpp"
#include "support/TempHome.hpp"

extern char** environ;

namespace {

// Spawns the program with the environment, output to /dev/null, and waits; its exit status.
int runToExit(const std::string& program, const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void measure(benchmark::State& state, const std::string& program, const std::vector<std::string>& environment) {
    for (auto _ : state) {
        if (runToExit(program, environment) != 0) {
            state.SkipWithError("the program did not exit with status 0");
            break;
        }
    }
}

void TrivialProcess(benchmark::State& state) { measure(state, "/bin/true", {"PATH=/usr/bin:/bin"}); }

void CredentialHelperTestToken(benchmark::State& state) {
    velmora::testing::TempDirectory home;
    measure(state, VELMORA_EXECUTABLE,
            {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "CLAUDE_HELPER_CONTEXT=bench",
             "VELMORA_ROUTER_TEST_TOKEN=vlm_guest_bench"});
}

void CredentialHelperFullPath(benchmark::State& state) {
    velmora::testing::TempDirectory home;
    velmora::testing::writeFile(home.path() + "/.velmora/credentials", "vlm_guest_stored\n");
    velmora::testing::LoopbackHttpServer service([](const velmora::testing::RecordedRequest&) {
        return velmora::testing::CannedResponse{200, "{}", {}, 0, false};
    });
    measure(state, VELMORA_EXECUTABLE,
            {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "CLAUDE_HELPER_CONTEXT=bench",
             "VELMORA_SERVICE_URL=" + service.baseURL()});
}

}  // namespace

BENCHMARK(TrivialProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CredentialHelperTestToken)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(TrivialProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CredentialHelperFullPath)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
