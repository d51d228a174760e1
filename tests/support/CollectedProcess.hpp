#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.hpp"
#include "platform/linux/LinuxProcesses.hpp"

namespace velmora::testing {

// A real child process whose standard output and error are collected.
// Destroyed while it runs, it is ended as a session would end it: SIGTERM,
// which lets a program stop what it started, and SIGKILL only when that is
// not enough.
class CollectedProcess {
public:
    CollectedProcess(const std::string& executable, std::vector<std::string> arguments, EnvironmentMap environment);
    ~CollectedProcess();
    CollectedProcess(const CollectedProcess&) = delete;
    CollectedProcess& operator=(const CollectedProcess&) = delete;

    // SIGTERM, then SIGKILL after 30 s; waits for the exit.
    static void stop(ChildProcess& child);

    std::string output();
    std::string errors();
    // The number of times a whole line appeared on standard output.
    int count(const std::string& line);
    bool seen(const std::string& line) { return count(line) > 0; }
    bool waitForLine(const std::string& line, int times = 1, double seconds = 60);
    // SIGTERM, and the exit within 60 s.
    std::optional<ExitStatus> terminate();

private:
    LinuxProcesses processes_;
    std::mutex mutex_;
    std::string out_, err_;

public:
    // Declared last: it goes first, before the output its reader fills.
    std::shared_ptr<ChildProcess> child;
};

}  // namespace velmora::testing
