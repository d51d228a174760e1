// Stands in for the Pallas runtime. Checks the command line and environment
// the program must give it, serves a WebSocket gateway on 127.0.0.1 that only
// accepts "/api/ws?token=<session token>" and answers each text with
// "pallas:" + text, prints the readiness line, and runs until SIGTERM.
// Scenario switches (environment):
//   FAKE_PALLAS_SPLIT=1          the readiness line comes in two writes
//   FAKE_PALLAS_DELAY_MS=N       the readiness line comes N ms late
//   FAKE_PALLAS_NOISE=N          N characters of output before the readiness line
//   FAKE_PALLAS_IGNORE_TERM=1    SIGTERM is ignored (only SIGKILL ends it)
//   FAKE_PALLAS_PID_FILE=PATH    its process identifier is written there
//   FAKE_PALLAS_NEVER_READY=1    it runs but never prints the readiness line
//   FAKE_PALLAS_NO_LINE_BREAK=1  the readiness line ends the output, without its line break
//   FAKE_PALLAS_VERSION_HANGS=1  "--version" never answers (it prints "pallas 0.9.3-fake" otherwise)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackWebSocketServer.hpp"

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void say(const std::string& text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + offset, text.size() - offset);
        if (n <= 0) return;
        offset += static_cast<std::size_t>(n);
    }
}

int refuse(const std::string& why) {
    say("fake_pallas: " + why + "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        if (variable("FAKE_PALLAS_VERSION_HANGS") == "1") {
            for (;;) ::pause();
        }
        say("pallas 0.9.3-fake\n");
        return 0;
    }
    const std::vector<std::string> expected = {"--provider", "custom:velmora", "-m",        "velmora-high", "serve",
                                               "--host",     "127.0.0.1",      "--port", "0"};
    if (std::vector<std::string>(argv + 1, argv + argc) != expected) return refuse("unexpected arguments");
    std::string token = variable("PALLAS_DASHBOARD_SESSION_TOKEN");
    if (token.size() != 43) return refuse("no session token");
    if (variable("VELMORA_PALLAS_API_KEY").empty()) return refuse("no API key");
    if (variable("PALLAS_ZOVOVUD") != "1") return refuse("PALLAS_ZOVOVUD is not 1");
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd) || variable("TERMINAL_CWD") != cwd || variable("HOME") != cwd) {
        return refuse("not started in the home folder");
    }
    if (variable("FAKE_PALLAS_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
    if (auto pidFile = variable("FAKE_PALLAS_PID_FILE"); !pidFile.empty()) {
        std::ofstream(pidFile) << ::getpid();
    }

    velmora::testing::LoopbackWebSocketServer gateway;
    gateway.setAcceptor([token](const velmora::testing::LoopbackWebSocketServer::Upgrade& upgrade) {
        return upgrade.target == "/api/ws?token=" + token;
    });
    gateway.setResponder([](const std::string& message) { return std::vector<std::string>{"pallas:" + message}; });

    if (auto noise = variable("FAKE_PALLAS_NOISE"); !noise.empty()) say(std::string(std::stoul(noise), 'x'));
    if (auto delay = variable("FAKE_PALLAS_DELAY_MS"); !delay.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
    }
    std::string line = "PALLAS_DASHBOARD_READY port=" + std::to_string(gateway.port());
    if (variable("FAKE_PALLAS_NO_LINE_BREAK") != "1") line += "\n";
    if (variable("FAKE_PALLAS_NEVER_READY") == "1") {
        say("starting\n");
    } else if (variable("FAKE_PALLAS_SPLIT") == "1") {
        say(line.substr(0, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        say(line.substr(20));
    } else {
        say("starting\n" + line);
    }
    for (;;) ::pause();
}
