#pragma once

#include <sys/types.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/TempHome.hpp"

namespace velmora::testing {

// The process ids a fake wrote to a file, separated by white space; none
// when the file is missing.
inline std::vector<pid_t> recordedPids(const std::string& path) {
    std::vector<pid_t> pids;
    if (!fileExists(path)) return pids;
    std::istringstream numbers(readFile(path));
    for (pid_t pid; numbers >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace velmora::testing
