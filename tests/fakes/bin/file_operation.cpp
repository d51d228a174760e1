// Performs one of the program's own file writes in a home folder, with the
// real file system, so that it can be traced and interrupted from outside:
//   file_operation identity HOME      read or create the device identity; prints its device id
//   file_operation lease HOME         take the host lease; prints "held" or "refused" and exits
//                                     without giving it back, as a process that was killed would
//   file_operation task-record HOME   writes a Codex task record and its per-request file; prints "written"
//   file_operation pallas HOME        names the service in ~/.pallas/config.yaml and records a runtime
//                                     process; prints "configured"
// A failure prints the error's message on standard error and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/FakePlatform.hpp"
#include "handoff/TaskRecords.hpp"
#include "platform/Platform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "remote/VelmoraHostLease.hpp"
#include "remote/VelmoraLocalRuntime.hpp"
#include "remote/VelmoraRemoteIdentity.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;

class NoWebSockets final : public WebSocketConnector {
public:
    std::shared_ptr<WebSocketConnection> connect(const WebSocketRequest&, WebSocketEvents) override { return nullptr; }
};

// Ends at once, without destructors: what was written stays as a crash would
// leave it, and nothing is given back.
[[noreturn]] void finish(const std::string& line, int code) {
    (code == 0 ? std::cout : std::cerr) << line << '\n' << std::flush;
    std::_Exit(code);
}

void configurePallas(const std::string& home) {
    static ManualDispatch dispatch;
    static SystemClock clock;
    static LinuxProcesses processes;
    static LinuxFileSystem files;
    static FakeApplications applications;
    static FakeEnvironment environment{{{"HOME", home}}};
    static FakeCommandRunner commands;
    static FakeHttpClient http;
    static NoWebSockets webSockets;
    static Platform platform{dispatch, clock, processes, files, applications, environment, commands, http, webSockets, {}};
    platform.config.serviceBaseURL = "https://service.example";
    static VelmoraLocalRuntime runtime(platform);
    runtime.configureVelmoraProvider();
    runtime.writeRuntimeRecord(::getpid(), home + "/.local/bin/pallas", std::string("pallas serve"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string operation = argv[1];
    std::string home = argv[2];
    LinuxFileSystem files;
    try {
        if (operation == "identity") {
            VelmoraRemoteIdentityStore store(files, home);
            finish(store.readOrCreate().deviceId, 0);
        }
        if (operation == "lease") {
            auto* lease = new VelmoraHostLease(files, home);
            finish(lease->acquire() ? "held" : "refused", 0);
        }
        if (operation == "task-record") {
            TaskRecordStore store(files, home + "/Library/Application Support/Velmora/codex-task.json", "codex-tasks");
            store.write({{"requestId", "crash-point"}, {"status", "working"}, {"prompt", "Tidy the garden"}});
            finish("written", 0);
        }
        if (operation == "pallas") {
            configurePallas(home);
            finish("configured", 0);
        }
    } catch (const std::exception& error) {
        finish(error.what(), 1);
    }
    return 2;
}
