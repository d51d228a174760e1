#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.hpp"

namespace velmora {

class Clock;
class Dispatch;
class Environment;
class FileSystem;
struct Platform;

// The login shell's PATH, read once ("$SHELL -lc 'printf …'" within a short
// deadline, its process group ended when it takes longer) and kept for a
// minute. Shared by every tool lookup of one platform.
class LoginShellPathCache : public std::enable_shared_from_this<LoginShellPathCache> {
public:
    static constexpr auto kLifetime = std::chrono::seconds(60);
    static constexpr auto kShellDeadline = std::chrono::seconds(4);

    // The folders of the login shell's PATH. Off the main thread it reads
    // them when they are not known or stale (or waits for a reading under
    // way); on the main thread it never waits: it starts a reading on the
    // global queue and answers with what is known now (possibly nothing).
    std::vector<std::string> folders(Dispatch& dispatch, Processes& processes, const Environment& environment,
                                     const Clock& clock);

private:
    std::vector<std::string> readNow(Processes& processes, const Environment& environment, const Clock& clock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<std::string>> known_;
    std::chrono::steady_clock::time_point readAt_;
    bool reading_ = false;
};

// Runs `shell -l -c` printing its PATH and returns the folders; nothing when
// the shell fails, prints no PATH or is not done by `deadline` (its process
// group is then ended and reaped in the background; this returns at once).
std::optional<std::vector<std::string>> readLoginShellPath(Processes& processes, const std::string& shell,
                                                           const EnvironmentMap& environment,
                                                           std::chrono::steady_clock::duration deadline);

// Where tools installed by the user's package managers live, after the fixed
// locations a caller knows: npm's global prefix (NPM_CONFIG_PREFIX, else the
// "prefix=" of ~/.npmrc; the prefix of the npm on PATH is npm's own folder,
// which the PATH covers), ~/.npm-global/bin, nvm's node versions (newest
// first, $NVM_DIR's then ~/.nvm's), then Homebrew on Linux. Guesses: locateTool
// searches them after the member's own PATH and the login shell's.
std::vector<std::string> toolFolders(const Environment& environment);

// The first of `candidates` that is an executable file, else `name` in our
// PATH, else in the login shell's PATH, else in the folders of toolFolders.
// Outside the home folder a file is taken only when nobody but root and the
// member can replace it (fileOnlyUserCanReplace); the others are passed
// over. One lookup for every tool the program starts (Codex, Claude Code)
// wherever it starts it.
std::optional<std::string> locateTool(Platform& platform, const std::string& name,
                                      const std::vector<std::string>& candidates);

// The environment for a tool found by locateTool: the tool's own folder is
// added at the end of PATH when missing, so that a tool installed by npm or
// nvm finds the "node" beside it.
void addToolFolder(EnvironmentMap& environment, const std::string& executable);

}  // namespace velmora
