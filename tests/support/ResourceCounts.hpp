#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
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

// This process's open TCP sockets connected to the port on the loopback
// address (IPv4): the client ends of its connections to a local server.
inline int socketsConnectedTo(int port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (peer == remote && inode != "0") inodes.insert("socket:[" + inode + "]");
    }
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            char target[64];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && inodes.count(std::string(target, static_cast<std::size_t>(length)))) ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Waits until threads and descriptors are back to what they were.
inline bool backTo(int threads, int descriptors) {
    return waitUntil([&] { return threadCount() <= threads && descriptorCount() <= descriptors; });
}

}  // namespace velmora::testing
