#pragma once

#include <dirent.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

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

// The names in a /proc folder of this process.
inline std::set<std::string> entryNames(const char* folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.insert(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

// The thread ids of the threads a sanitizer runs for itself: ThreadSanitizer
// starts one beside the first thread a process starts. Found by starting a
// thread once, when the test executable starts (its main calls this first),
// so that thread counts see only the program's threads and the libraries'.
inline const std::set<std::string>& sanitizerThreads() {
    static const std::set<std::string> threads = [] {
        const std::set<std::string> before = entryNames("/proc/self/task");
        std::atomic<long> probe{0};
        std::thread([&] { probe = ::syscall(SYS_gettid); }).join();
        // A joined thread may stay listed for a moment after it ended.
        const std::string probeEntry = "/proc/self/task/" + std::to_string(probe.load());
        waitUntil([&] { return ::access(probeEntry.c_str(), F_OK) != 0; }, 60);
        std::set<std::string> found;
        for (const std::string& id : entryNames("/proc/self/task")) {
            if (!before.count(id) && id != std::to_string(probe.load())) found.insert(id);
        }
        return found;
    }();
    return threads;
}

// This process's threads, a sanitizer's own left out.
inline int threadCount() {
    int count = 0;
    for (const std::string& id : entryNames("/proc/self/task")) {
        if (!sanitizerThreads().count(id)) ++count;
    }
    return count;
}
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
