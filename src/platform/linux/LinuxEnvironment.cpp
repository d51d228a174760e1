#include "platform/linux/LinuxEnvironment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace velmora {
namespace {

struct PasswordEntry {
    std::string name;
    std::string home;
    std::string shell;
};

PasswordEntry passwordEntry() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) return {};
    return {entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : "", entry.pw_shell ? entry.pw_shell : ""};
}

}  // namespace

std::optional<std::string> LinuxEnvironment::get(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

EnvironmentMap LinuxEnvironment::all() const {
    EnvironmentMap map;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        map.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return map;
}

std::string LinuxEnvironment::homeDirectory() const {
    if (auto home = get("HOME"); home && !home->empty()) return *home;
    auto entry = passwordEntry();
    return entry.home.empty() ? "/" : entry.home;
}

std::string LinuxEnvironment::userName() const {
    auto entry = passwordEntry();
    if (!entry.name.empty()) return entry.name;
    if (auto user = get("USER")) return *user;
    return std::to_string(::getuid());
}

std::string LinuxEnvironment::executablePath() const {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string localComputerName() {
    std::ifstream machineInfo("/etc/machine-info");
    for (std::string line; std::getline(machineInfo, line);) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Linux computer";
}

std::string loginShellPath() {
    std::string shell = passwordEntry().shell;
    if (shell.empty() || shell.ends_with("/nologin") || shell.ends_with("/false") || ::access(shell.c_str(), X_OK) != 0) {
        return "/bin/sh";
    }
    return shell;
}

}  // namespace velmora
