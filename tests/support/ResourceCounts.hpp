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

// The names of this process's threads and the targets of its descriptors,
// for a failure message that shows what was left behind.
inline std::string describeResources() {
    std::string threads, descriptors;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            threads += (threads.empty() ? "" : ", ") + name;
        }
        ::closedir(dir);
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            std::string shown = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
            descriptors += (descriptors.empty() ? "" : ", ") + std::string(entry->d_name) + "=" + shown;
        }
        ::closedir(dir);
    }
    return "threads: " + threads + "; descriptors: " + descriptors;
}

// Waits until threads and descriptors are back to what they were.
inline bool backTo(int threads, int descriptors) {
    return waitUntil([&] { return threadCount() <= threads && descriptorCount() <= descriptors; });
}

}  // namespace velmora::testing
