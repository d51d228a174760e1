#include "platform/ProcessTable.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora {
namespace {

std::optional<long long> bootTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) {
            try {
                return std::stoll(line.substr(6));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// Field 22 of /proc/PID/stat: the start in clock ticks after boot. The command
// name (field 2) is in parentheses and may hold spaces or parentheses itself,
// so fields are counted from the last ")".
std::optional<unsigned long long> startTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(content.substr(close + 1));
    std::string field;
    // Fields 3 to 21 come before it.
    for (int index = 3; index <= 21; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

}  // namespace

ProcessProbe probeProcess(pid_t pid) {
    if (::kill(pid, 0) == 0) return ProcessProbe::alive;
    return errno == EPERM ? ProcessProbe::notPermitted : ProcessProbe::gone;
}

bool sendSignal(pid_t pid, int signal) { return ::kill(pid, signal) == 0; }

pid_t currentProcessId() { return ::getpid(); }

// The start is kept by the kernel relative to boot, and /proc/stat gives the
// boot time on the wall clock. When the wall clock is stepped (by hand or by
// a time daemon correcting a large offset), the kernel moves the boot time
// with it, so the same process then yields another start time: a holder that
// is still alive can look stale to a later comparison, and one whose record
// was written before the step can lose its lease to a newcomer.
std::optional<double> processStartTime(pid_t pid) {
    if (pid < 1) return std::nullopt;
    auto ticks = startTicks(pid);
    auto boot = bootTime();
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || ticksPerSecond <= 0) return std::nullopt;
    return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond);
}

std::optional<unsigned long long> processStartTicks(pid_t pid) {
    if (pid < 1) return std::nullopt;
    return startTicks(pid);
}

std::optional<std::string> bootIdentifier() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string identifier;
    if (!std::getline(in, identifier) || identifier.empty()) return std::nullopt;
    return identifier;
}

}  // namespace velmora
