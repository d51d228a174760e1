#include "platform/ToolSearch.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/Clock.hpp"
#include "platform/Dispatch.hpp"
#include "platform/Environment.hpp"
#include "platform/Error.hpp"
#include "platform/FileOwnership.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Platform.hpp"

namespace velmora {

namespace {

// What the login shell prints before its PATH; a profile may print other lines first.
constexpr const char* kMarker = "VELMORA_LOGIN_PATH=";
constexpr std::size_t kOutputLimit = 256 * 1024;

std::vector<std::string> splitPath(const std::string& text) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto colon = text.find(':', start);
        if (colon == std::string::npos) colon = text.size();
        if (colon > start) folders.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    return folders;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The "prefix" of an .npmrc: "prefix=PATH" or "prefix = PATH", with "~/" and
// "${HOME}" expanded; the last one counts, as in npm.
std::optional<std::string> npmrcPrefix(const std::string& text, const std::string& home) {
    std::optional<std::string> prefix;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, 6, "prefix") != 0) continue;
        auto equals = line.find_first_not_of(" \t", first + 6);
        if (equals == std::string::npos || line[equals] != '=') continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (value.starts_with("~/")) value = home + value.substr(1);
        for (const char* variable : {"${HOME}", "$HOME"}) {
            if (auto at = value.find(variable); at != std::string::npos) value.replace(at, std::string(variable).size(), home);
        }
        if (!value.empty()) prefix = value;
    }
    return prefix;
}

// "v20.11.1" as numbers; versions that are not numbers sort last.
std::vector<long> versionNumbers(const std::string& name) {
    std::vector<long> numbers;
    std::string rest = name.starts_with("v") ? name.substr(1) : name;
    std::istringstream parts(rest);
    for (std::string part; std::getline(parts, part, '.');) {
        try {
            std::size_t used = 0;
            long number = std::stol(part, &used);
            if (used != part.size() || number < 0) return {};
            numbers.push_back(number);
        } catch (...) {
            return {};
        }
    }
    return numbers;
}

// nvm's "<root>/versions/node/<version>/bin", newest version first.
std::vector<std::string> nvmFolders(const std::string& root) {
    std::vector<std::pair<std::vector<long>, std::string>> versions;
    std::error_code error;
    std::filesystem::directory_iterator entries(root + "/versions/node", error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::string name = entries->path().filename().string();
        versions.emplace_back(versionNumbers(name), name);
        if (versions.size() >= 256) break;
    }
    std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        if (a.first.empty() != b.first.empty()) return !a.first.empty();
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    std::vector<std::string> folders;
    for (const auto& version : versions) folders.push_back(root + "/versions/node/" + version.second + "/bin");
    return folders;
}

bool insideFolder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A tool the member installed in the home folder is theirs; anywhere else
// only a file nobody but root and the member can replace is run, since it
// receives the member's sign-ins and access pass.
bool trustedTool(const FileSystem& files, const std::string& path, const std::string& home) {
    if (!files.isExecutable(path) || files.isDirectory(path)) return false;
    if (insideFolder(path, home)) {
        auto resolved = files.resolvedPath(path);
        if (resolved && insideFolder(*resolved, home)) return true;
    }
    return fileOnlyUserCanReplace(path).has_value();
}

std::optional<std::string> findIn(const FileSystem& files, const std::vector<std::string>& folders,
                                  const std::string& name, const std::string& home, std::set<std::string>& searched) {
    for (const auto& folder : folders) {
        std::string clean = withoutTrailingSlashes(folder);
        // Only absolute folders: a relative PATH entry would depend on our working folder.
        if (!clean.starts_with("/") || !searched.insert(clean).second) continue;
        std::string candidate = (clean == "/" ? "" : clean) + "/" + name;
        if (trustedTool(files, candidate, home)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> readLoginShellPath(Processes& processes, const std::string& shell,
                                                           const EnvironmentMap& environment,
                                                           std::chrono::steady_clock::duration deadline) {
    struct Output {
        std::mutex mutex;
        std::string text;
    };
    auto output = std::make_shared<Output>();
    ProcessSpec spec;
    spec.executable = shell;
    spec.arguments = {"-l", "-c", std::string("printf '") + kMarker + "%s' \"$PATH\""};
    spec.environment = environment;
    // The shell and whatever its profile starts end together.
    spec.newProcessGroup = true;
    std::shared_ptr<ChildProcess> child;
    try {
        child = processes.launch(spec, ProcessCallbacks{[output](const std::string& chunk, OutputStream stream) {
                                                            if (stream != OutputStream::standardOutput) return;
                                                            std::lock_guard lock(output->mutex);
                                                            if (output->text.size() < kOutputLimit) output->text += chunk;
                                                        },
                                                        {}});
    } catch (const Error&) {
        return std::nullopt;
    }
    auto status = child->waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
    if (!status) {
        child->detachCallbacks();
        child->terminateThenKill(std::chrono::milliseconds(500));
        return std::nullopt;
    }
    std::string text;
    {
        std::lock_guard lock(output->mutex);
        text = output->text;
    }
    auto at = text.rfind(kMarker);
    if (status->terminationStatus() != 0 || at == std::string::npos) return std::nullopt;
    std::string path = text.substr(at + std::string(kMarker).size());
    if (auto end = path.find_first_of("\r\n"); end != std::string::npos) path.resize(end);
    return splitPath(path);
}

std::vector<std::string> LoginShellPathCache::readNow(Processes& processes, const Environment& environment,
                                                      const Clock& clock) {
    // However the reading ends (an exception of any kind included), it ends:
    // otherwise every later look-up would wait for it.
    struct EndsReading {
        LoginShellPathCache& cache;
        ~EndsReading() {
            std::lock_guard lock(cache.mutex_);
            cache.reading_ = false;
            cache.changed_.notify_all();
        }
    } endsReading{*this};
    std::vector<std::string> folders;
    auto shell = environment.get("SHELL");
    if (shell && shell->starts_with("/")) {
        folders = readLoginShellPath(processes, *shell, environment.all(), kShellDeadline).value_or(std::vector<std::string>{});
    }
    std::lock_guard lock(mutex_);
    // A failed reading is kept too, so a shell that hangs is not asked again for a minute.
    known_ = folders;
    readAt_ = clock.monotonicNow();
    return folders;
}

std::vector<std::string> LoginShellPathCache::folders(Dispatch& dispatch, Processes& processes,
                                                      const Environment& environment, const Clock& clock) {
    std::unique_lock lock(mutex_);
    if (known_ && clock.monotonicNow() - readAt_ < kLifetime) return *known_;
    if (dispatch.main().isCurrent()) {
        if (!reading_) {
            reading_ = true;
            lock.unlock();
            // The platform outlives every task, so its parts may be used here.
            dispatch.global().async([self = shared_from_this(), &processes, &environment, &clock] {
                try {
                    self->readNow(processes, environment, clock);
                } catch (...) {
                    // The reading has ended all the same; the next look-up tries again.
                }
            });
            lock.lock();
        }
        return known_.value_or(std::vector<std::string>{});
    }
    if (reading_) {
        // Someone else is reading: its deadline bounds the wait.
        changed_.wait_for(lock, kShellDeadline + std::chrono::seconds(2), [&] { return !reading_; });
        return known_.value_or(std::vector<std::string>{});
    }
    reading_ = true;
    lock.unlock();
    return readNow(processes, environment, clock);
}

std::vector<std::string> toolFolders(const Environment& environment) {
    std::string home = withoutTrailingSlashes(environment.homeDirectory());
    if (home == "/") home.clear();
    std::vector<std::string> folders;
    std::optional<std::string> prefix;
    for (const char* variable : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
        if (auto value = environment.get(variable); value && !value->empty() && !prefix) prefix = *value;
    }
    if (!prefix && !home.empty()) {
        std::error_code error;
        if (std::filesystem::file_size(home + "/.npmrc", error) < 1024 * 1024 && !error) {
            std::ifstream file(home + "/.npmrc");
            std::stringstream text;
            text << file.rdbuf();
            prefix = npmrcPrefix(text.str(), home);
        }
    }
    if (prefix) folders.push_back(withoutTrailingSlashes(*prefix) + "/bin");
    if (!home.empty()) folders.push_back(home + "/.npm-global/bin");
    if (auto nvm = environment.get("NVM_DIR"); nvm && !nvm->empty()) {
        for (auto& folder : nvmFolders(withoutTrailingSlashes(*nvm))) folders.push_back(std::move(folder));
    }
    if (!home.empty()) {
        for (auto& folder : nvmFolders(home + "/.nvm")) folders.push_back(std::move(folder));
    }
    folders.push_back("/home/linuxbrew/.linuxbrew/bin");
    if (!home.empty()) folders.push_back(home + "/.linuxbrew/bin");
    return folders;
}

std::optional<std::string> locateTool(Platform& platform, const std::string& name,
                                      const std::vector<std::string>& candidates) {
    std::string home = withoutTrailingSlashes(platform.environment.homeDirectory());
    if (home == "/") home.clear();
    for (const auto& candidate : candidates) {
        if (candidate.starts_with("/") && trustedTool(platform.files, candidate, home)) return candidate;
    }
    std::set<std::string> searched;
    auto path = splitPath(platform.environment.get("PATH").value_or(""));
    if (auto found = findIn(platform.files, path, name, home, searched)) return found;
    auto login = platform.loginShellPath->folders(platform.dispatch, platform.processes, platform.environment,
                                                  platform.clock);
    if (auto found = findIn(platform.files, login, name, home, searched)) return found;
    return findIn(platform.files, toolFolders(platform.environment), name, home, searched);
}

void addToolFolder(EnvironmentMap& environment, const std::string& executable) {
    auto slash = executable.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string folder = executable.substr(0, slash);
    std::string& path = environment["PATH"];
    for (const auto& entry : splitPath(path)) {
        if (withoutTrailingSlashes(entry) == folder) return;
    }
    path += path.empty() ? folder : ":" + folder;
}

}  // namespace velmora
