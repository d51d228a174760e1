#pragma once

#include <dirent.h>

#include <string>

#include "support/TempHome.hpp"

namespace velmora::testing {

// Entries in a /proc folder of this process: its threads or its descriptors.
inline int countEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

inline int threadCount() { return countEntries("/proc/self/task"); }
// One more than the open descriptors, for the one that reads the folder.
inline int descriptorCount() { return countEntries("/proc/self/fd"); }

// Waits until threads and descriptors are back to what they were.
inline bool backTo(int threads, int descriptors) {
    return waitUntil([&] { return threadCount() <= threads && descriptorCount() <= descriptors; });
}

}  // namespace velmora::testing
