#include "platform/InstallLayout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/Error.hpp"

namespace velmora {

std::string perUserStablePath(const std::string& home) { return home + "/.local/bin/velmora-zovovud"; }

std::string perUserVersionsDirectory(const std::string& home) {
    return home + "/.local/lib/velmora-zovovud/versions";
}

std::string installedExecutablePath(std::string runningExecutable, const std::string& home) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (runningExecutable.ends_with(kDeleted)) runningExecutable.resize(runningExecutable.size() - kDeleted.size());
    std::string stable = perUserStablePath(home);
    if (runningExecutable.starts_with(perUserVersionsDirectory(home) + "/")) return stable;
    std::error_code error;
    auto resolved = std::filesystem::canonical(stable, error);
    if (!error && resolved.string() == runningExecutable) return stable;
    return runningExecutable;
}

void swapSymbolicLink(const std::string& linkPath, const std::string& target) {
    auto slash = linkPath.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : linkPath.substr(0, slash);
    std::random_device random;
    std::string temporary = folder + "/.velmora-zovovud-link-" + std::to_string(random());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        throw Error("VelmoraUpdater", code, "Could not switch to the new version: " + std::string(std::strerror(code)) + ".");
    }
}

void removeEntriesExcept(const std::string& folder, const std::vector<std::string>& keep) {
    std::error_code error;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (std::find(keep.begin(), keep.end(), entry.path().string()) == keep.end()) doomed.push_back(entry.path());
    }
    for (const auto& path : doomed) std::filesystem::remove_all(path, error);
}

}  // namespace velmora
