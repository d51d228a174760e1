#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace velmora {

// What probing a process with signal 0 says.
enum class ProcessProbe {
    alive,
    notPermitted,  // alive, but owned by another user
    gone,
};

ProcessProbe probeProcess(pid_t pid);
// Sends a signal to any process (not only our children); false on failure.
bool sendSignal(pid_t pid, int signal);
pid_t currentProcessId();
// When the process started, in seconds since 1970-01-01 UTC; none when the
// process is gone or its start cannot be read. The same process gives the
// same value on every call as long as the wall clock is not stepped.
std::optional<double> processStartTime(pid_t pid);
// When the process started, in clock ticks after boot: unlike the start time
// on the wall clock, a step of the wall clock leaves it as it is. Only
// comparable within one boot (see `bootIdentifier`).
std::optional<unsigned long long> processStartTicks(pid_t pid);
// A text that names the current boot of this computer and changes with each boot.
std::optional<std::string> bootIdentifier();

}  // namespace velmora
