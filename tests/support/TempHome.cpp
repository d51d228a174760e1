#include "support/TempHome.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

TempDirectory::TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

namespace {

// How long processes started for a folder may take to go once its test is
// over: a stop that signals and leaves the reaping to the background, and a
// runtime given 5 seconds before SIGKILL, are done well within it on a
// loaded machine.
constexpr double kSurvivorGrace = 20;

bool isWithin(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

}  // namespace

std::vector<pid_t> processesStartedFor(const std::string& folder) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        std::string base = std::string("/proc/") + entry->d_name;
        char cwd[4096];
        ssize_t length = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        bool matches = length > 0 && isWithin(std::string(cwd, static_cast<std::size_t>(length)), folder);
        if (!matches) {
            // Zombies and other users' processes show an empty or unreadable
            // environment. A HOME anywhere inside the folder counts: fixtures
            // make a subfolder the home, and children working in the build
            // folder are found by their HOME alone.
            std::string environment = readFile(base + "/environ");
            for (std::size_t at = 0; at < environment.size() && !matches;) {
                std::size_t next = environment.find('\0', at);
                if (next == std::string::npos) next = environment.size();
                matches = environment.compare(at, 5, "HOME=") == 0 &&
                          isWithin(environment.substr(at + 5, next - at - 5), folder);
                at = next + 1;
            }
        }
        if (matches) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Every process started for the folder must be gone by the time it is
// removed: one that survives its test is a leak, reported as a failure of
// the test and then killed.
TempDirectory::~TempDirectory() {
    auto survivors = processesStartedFor(path_);
    if (!survivors.empty()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSurvivorGrace);
        while (!survivors.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            survivors = processesStartedFor(path_);
        }
    }
    if (!survivors.empty()) {
        std::string listed;
        for (pid_t pid : survivors) {
            std::string commandLine = readFile("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
            listed += "\n  " + std::to_string(pid) + ": " + commandLine;
            ::kill(pid, SIGKILL);
        }
        ADD_FAILURE() << "processes started for " << path_ << " outlived it:" << listed;
        waitUntil([&] { return processesStartedFor(path_).empty(); }, kSurvivorGrace);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool processGone(pid_t pid) {
    if (pid <= 0) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The state follows the command name, which is in parentheses and may hold any character.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

std::vector<pid_t> descendantsNamed(const std::string& prefix) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::string stat = readFile(entry.path().string() + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat[close + 2] == 'Z') continue;
        names[pid] = stat.substr(open + 1, close - open - 1);
        parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
    }
    std::vector<pid_t> found, frontier{getpid()};
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (auto [pid, of] : parents) {
            if (of != parent) continue;
            frontier.push_back(pid);
            if (names[pid].rfind(prefix, 0) == 0) found.push_back(pid);
        }
    }
    return found;
}

bool waitUntilGone(pid_t pid, double seconds) {
    return waitUntil([pid] { return processGone(pid); }, seconds);
}

pid_t recordedPid(const std::string& path) {
    std::string text = readFile(path);
    if (text.empty() || text.back() != '\n') return 0;
    return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

void writeFile(const std::string& path, const std::string& content, bool executable) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

unsigned fileMode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // Quick to see what happens at once, and sparing of a loaded machine for
    // what takes seconds: the pause doubles from 1 ms up to 100 ms.
    auto pause = std::chrono::milliseconds(1);
    while (!predicate()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace velmora::testing
