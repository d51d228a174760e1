#include "crashpoints/ChildRun.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "platform/linux/LinuxProcesses.hpp"

namespace velmora::testing {
namespace {

ChildRun launched(const std::string& executable, const std::vector<std::string>& arguments,
                  const EnvironmentMap& environment) {
    LinuxProcesses processes;
    std::mutex mutex;
    ChildRun run;
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = arguments;
    spec.environment = environment;
    auto child = processes.launch(spec, {[&](const std::string& chunk, OutputStream stream) {
                                             std::lock_guard lock(mutex);
                                             (stream == OutputStream::standardOutput ? run.out : run.err) += chunk;
                                         },
                                         {}});
    auto status = child->waitForExit(std::chrono::seconds(180));
    EXPECT_TRUE(status.has_value()) << executable << " did not end";
    std::lock_guard lock(mutex);
    if (status) {
        run.exitCode = status->signaled ? 128 + status->signal : status->code;
        run.killed = run.exitCode == 128 + SIGKILL;
    }
    return run;
}

}  // namespace

ChildRun plain(const std::vector<std::string>& command, const EnvironmentMap& environment) {
    return launched(command.front(), {command.begin() + 1, command.end()}, environment);
}

ChildRun traced(const std::vector<std::string>& command, const EnvironmentMap& environment,
                const std::vector<std::string>& straceArguments) {
    std::vector<std::string> arguments{"-f", "-qq"};
    arguments.insert(arguments.end(), straceArguments.begin(), straceArguments.end());
    arguments.push_back("--");
    arguments.insert(arguments.end(), command.begin(), command.end());
    EnvironmentMap variables = environment;
    variables["ASAN_OPTIONS"] = "detect_leaks=0";
    return launched("/usr/bin/strace", arguments, variables);
}

std::vector<std::string> withReadOnlyFolders(const std::vector<std::string>& folders,
                                             const std::vector<std::string>& command) {
    std::vector<std::string> line{"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
                                  "while [ \"$1\" != -- ]; do "
                                  "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit " +
                                      std::to_string(kNoReadOnlyMount) +
                                      "; shift; done; shift; exec \"$@\"",
                                  "sh"};
    line.insert(line.end(), folders.begin(), folders.end());
    line.push_back("--");
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

}  // namespace velmora::testing
