#pragma once

#include <string>
#include <vector>

#include "platform/Process.hpp"

namespace velmora::testing {

// How a child ended and what it wrote.
struct ChildRun {
    std::string out;
    std::string err;
    int exitCode = -1;  // 128 + the signal when a signal ended it
    bool killed = false;
    std::string line() const { return out.substr(0, out.find('\n')); }
};

// Runs the command with exactly the given environment and waits for it.
ChildRun plain(const std::vector<std::string>& command, const EnvironmentMap& environment);

// The same under `strace -f -qq` with the given arguments. A traced process
// cannot be traced again, so the leak checker (which would) stays off.
ChildRun traced(const std::vector<std::string>& command, const EnvironmentMap& environment,
                const std::vector<std::string>& straceArguments);

// The command run in a private mount namespace in which each folder is
// mounted read-only over itself: as root, permission bits stop no write.
std::vector<std::string> withReadOnlyFolders(const std::vector<std::string>& folders,
                                             const std::vector<std::string>& command);
// The exit code `withReadOnlyFolders` ends with when it could not set up the
// mounts (no user namespaces, no mount permission).
inline constexpr int kNoReadOnlyMount = 97;

}  // namespace velmora::testing
