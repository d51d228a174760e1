// Start-to-exit cost of the credential helper mode, side by side with a plain
// process start and with the floor (an empty C++ program linked with the
// libraries the executable maps at start) in the same run.
//
//   build-*/bench/credential_helper_bench
//   VELMORA_BENCH_BEFORE=/path/to/older/velmora-zovovud build-*/bench/credential_helper_bench
//
// Times are wall-clock (the work is in the child). With VELMORA_BENCH_BEFORE each helper case also runs that executable, so an
// older build is measured under the same load. The "libraries" counter is
// the number of shared libraries the helper's own process had loaded by its
// exit (the dynamic loader and the vDSO not counted; one counted run of
// LD_DEBUG=files outside the timing).
//
// CredentialHelperTestToken is the start-up cost (VELMORA_ROUTER_TEST_TOKEN:
// nothing looked up, no request). CredentialHelperFullPath looks the pass up
// (no session bus here, so no Secret Service, then the credentials file) and
// checks it against a loopback service. The Keyring cases do the same with a
// real Secret Service (gnome-keyring on a private bus) that holds no item
// (the pass comes from the credentials file) or holds the pass.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.hpp"
#include "support/SecretServiceSession.hpp"
#include "support/TempHome.hpp"

extern char** environ;

namespace {

// Spawns the program with the environment, output to /dev/null, and waits;
// its exit status. `pidOut` receives its process id.
int runToExit(const std::string& program, const std::vector<std::string>& environment, pid_t* pidOut = nullptr) {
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
    if (pidOut) *pidOut = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Shared libraries the program's own process loaded, start-up and dlopen alike.
int librariesLoaded(const std::string& program, std::vector<std::string> environment) {
    velmora::testing::TempDirectory trace;
    environment.push_back("LD_DEBUG=files");
    environment.push_back("LD_DEBUG_OUTPUT=" + trace.path() + "/ld");
    pid_t pid = 0;
    if (runToExit(program, environment, &pid) != 0) return -1;
    std::ifstream file(trace.path() + "/ld." + std::to_string(pid));
    int count = 0;
    for (std::string line; std::getline(file, line);) count += line.find("generating link map") != std::string::npos;
    return count;
}

void measure(benchmark::State& state, const std::string& program, const std::vector<std::string>& environment) {
    for (auto _ : state) {
        if (runToExit(program, environment) != 0) {
            state.SkipWithError("the program did not exit with status 0");
            return;
        }
    }
    state.counters["libraries"] = librariesLoaded(program, environment);
}

std::string before() {
    const char* path = std::getenv("VELMORA_BENCH_BEFORE");
    return path ? path : "";
}

void TrivialProcess(benchmark::State& state) { measure(state, "/bin/true", {"PATH=/usr/bin:/bin"}); }

void LinkedLikeTheHelper(benchmark::State& state) {
    measure(state, VELMORA_HELPER_FLOOR, {"PATH=/usr/bin:/bin"});
}

void testToken(benchmark::State& state, const std::string& program) {
    velmora::testing::TempDirectory home;
    measure(state, program,
            {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "CLAUDE_HELPER_CONTEXT=bench",
             "VELMORA_ROUTER_TEST_TOKEN=vlm_guest_bench"});
}

void fullPath(benchmark::State& state, const std::string& program) {
    velmora::testing::TempDirectory home;
    velmora::testing::writeFile(home.path() + "/.velmora/credentials", "vlm_guest_stored\n");
    velmora::testing::LoopbackHttpServer service([](const velmora::testing::RecordedRequest&) {
        return velmora::testing::CannedResponse{200, "{}", {}, 0, false};
    });
    measure(state, program,
            {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "CLAUDE_HELPER_CONTEXT=bench",
             "VELMORA_SERVICE_URL=" + service.baseURL()});
}

void withKeyring(benchmark::State& state, const std::string& program, bool passInKeyring) {
    if (!velmora::testing::SecretServiceSession::available()) {
        state.SkipWithError("gnome-keyring is not installed");
        return;
    }
    velmora::testing::TempDirectory home;
    velmora::testing::writeFile(home.path() + "/.velmora/credentials", "vlm_guest_stored\n");
    velmora::testing::SecretServiceSession session(home.path());
    if (!session.ready() ||
        (passInKeyring && !session.store({{"account", velmora::testing::currentLoginName()},
                                          {"service", "Velmora AI CLI"}},
                                         "vlm_guest_ring"))) {
        state.SkipWithError("the Secret Service did not start");
        return;
    }
    velmora::testing::LoopbackHttpServer service([](const velmora::testing::RecordedRequest&) {
        return velmora::testing::CannedResponse{200, "{}", {}, 0, false};
    });
    auto bus = session.environment();
    measure(state, program,
            {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "CLAUDE_HELPER_CONTEXT=bench",
             "VELMORA_SERVICE_URL=" + service.baseURL(), "DBUS_SESSION_BUS_ADDRESS=" + bus["DBUS_SESSION_BUS_ADDRESS"],
             "XDG_RUNTIME_DIR=" + bus["XDG_RUNTIME_DIR"]});
}

void CredentialHelperTestToken(benchmark::State& state) { testToken(state, VELMORA_EXECUTABLE); }
void CredentialHelperTestTokenBefore(benchmark::State& state) { testToken(state, before()); }
void CredentialHelperFullPath(benchmark::State& state) { fullPath(state, VELMORA_EXECUTABLE); }
void CredentialHelperFullPathBefore(benchmark::State& state) { fullPath(state, before()); }
void CredentialHelperKeyringEmpty(benchmark::State& state) { withKeyring(state, VELMORA_EXECUTABLE, false); }
void CredentialHelperKeyringEmptyBefore(benchmark::State& state) { withKeyring(state, before(), false); }
void CredentialHelperKeyringPass(benchmark::State& state) { withKeyring(state, VELMORA_EXECUTABLE, true); }
void CredentialHelperKeyringPassBefore(benchmark::State& state) { withKeyring(state, before(), true); }

}  // namespace

int main(int argc, char** argv) {
    bool withBefore = !before().empty();
    auto add = [](const char* name, void (*function)(benchmark::State&), double seconds) {
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->MinTime(seconds)->UseRealTime();
    };
    add("TrivialProcess", TrivialProcess, 2.0);
    add("LinkedLikeTheHelper", LinkedLikeTheHelper, 2.0);
    add("CredentialHelperTestToken", CredentialHelperTestToken, 2.0);
    if (withBefore) add("CredentialHelperTestTokenBefore", CredentialHelperTestTokenBefore, 2.0);
    add("TrivialProcess", TrivialProcess, 2.0);
    add("CredentialHelperFullPath", CredentialHelperFullPath, 3.0);
    if (withBefore) add("CredentialHelperFullPathBefore", CredentialHelperFullPathBefore, 3.0);
    add("CredentialHelperKeyringEmpty", CredentialHelperKeyringEmpty, 3.0);
    if (withBefore) add("CredentialHelperKeyringEmptyBefore", CredentialHelperKeyringEmptyBefore, 3.0);
    add("CredentialHelperKeyringPass", CredentialHelperKeyringPass, 3.0);
    if (withBefore) add("CredentialHelperKeyringPassBefore", CredentialHelperKeyringPassBefore, 3.0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
