#include "platform/linux/LinuxApplications.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/Constants.hpp"
#include "platform/Error.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/AtspiProtocol.hpp"

namespace velmora {

struct ProcessReference {
    explicit ProcessReference(int descriptor) : pidfd(descriptor) {}
    ~ProcessReference() { ::close(pidfd); }
    ProcessReference(const ProcessReference&) = delete;
    ProcessReference& operator=(const ProcessReference&) = delete;
    int pidfd;
};

namespace {

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The names a process is known by: its executable's file name, its first
// argument's file name, and its short command name.
std::vector<std::string> processNames(const std::string& procDir) {
    std::vector<std::string> names;
    char target[4096];
    ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<std::size_t>(n));
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        names.push_back(baseName(exe));
    }
    std::string cmdline = readSmallFile(procDir + "/cmdline");
    if (!cmdline.empty()) names.push_back(baseName(cmdline.substr(0, cmdline.find('\0'))));
    std::string comm = readSmallFile(procDir + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.empty()) names.push_back(comm);
    return names;
}

// The parent and the start (clock ticks after boot) of the process in
// /proc/PID/stat; none once it has gone.
struct StatFields {
    pid_t parent = 0;
    unsigned long long startTicks = 0;
};

std::optional<StatFields> statFields(const std::string& procDir) {
    std::string stat = readSmallFile(procDir + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    StatFields result;
    // Field 3 is the state, 4 the parent, 22 the start.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        try {
            if (index == 4) result.parent = static_cast<pid_t>(std::stol(field));
            if (index == 22) {
                result.startTicks = std::stoull(field);
                return result;
            }
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(const ProcessReference& reference, int signal) {
    return ::syscall(SYS_pidfd_send_signal, reference.pidfd, signal, nullptr, 0) == 0;
}

// Whether the process behind the pidfd has ended (it may not be reaped yet).
bool pidfdEnded(const ProcessReference& reference) {
    pollfd ended{reference.pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) != 0;
}

bool isZombie(pid_t pid) {
    std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size()) return true;
    char state = stat[paren + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace

std::string dbusActivationName(const std::string& desktopEntryPath) {
    constexpr std::size_t kMaximumEntryBytes = 256 * 1024;
    std::ifstream in(desktopEntryPath, std::ios::binary);
    std::string line;
    bool inMainGroup = false;
    bool activatable = false;
    std::size_t read = 0;
    while (read < kMaximumEntryBytes && std::getline(in, line)) {
        read += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (inMainGroup && line.rfind("DBusActivatable", 0) == 0) {
            auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            std::string key = line.substr(0, equals);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            std::string value = line.substr(equals + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            if (key == "DBusActivatable") activatable = value == "true";
        }
    }
    if (!activatable) return {};
    std::string name = baseName(desktopEntryPath);
    if (!name.ends_with(".desktop")) return {};
    name.resize(name.size() - 8);
    return isApplicationBusName(name) ? name : std::string();
}

DesktopApplicationTable defaultDesktopApplications() {
    return {
        {constants::kCodexBundleIdentifier,
         {{"com.openai.codex.desktop", "codex-desktop.desktop", "codex.desktop"}, {"Codex", "codex-desktop"}}},
        {constants::kClaudeBundleIdentifier,
         {{"com.anthropic.claudefordesktop.desktop", "claude-desktop.desktop", "claude.desktop"},
          {"Claude", "claude-desktop"}}},
    };
}

LinuxApplications::LinuxApplications(Processes& processes, Environment& environment, DesktopApplicationTable table,
                                     AtspiAccessibility* accessibility)
    : processes_(processes), environment_(environment), table_(std::move(table)), accessibility_(accessibility) {}

std::vector<RunningApplication> LinuxApplications::runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> running;
    auto entry = table_.find(bundleIdentifier);
    if (entry == table_.end()) return running;
    const auto& wanted = entry->second.executableNames;
    DIR* proc = ::opendir("/proc");
    if (!proc) return running;
    uid_t self = ::getuid();
    pid_t ownPid = ::getpid();
    while (dirent* item = ::readdir(proc)) {
        std::string name = item->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ownPid) continue;
        std::string dir = "/proc/" + name;
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0 || info.st_uid != self) continue;
        auto names = processNames(dir);
        bool matches = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return std::find(wanted.begin(), wanted.end(), n) != wanted.end();
        });
        if (!matches || isZombie(pid)) continue;
        // The pidfd is the process read above when the process at this
        // number started at the same moment before and after it was opened.
        auto before = statFields(dir);
        int pidfd = before ? pidfdOpen(pid) : -1;
        if (pidfd < 0) continue;
        auto reference = std::make_shared<const ProcessReference>(pidfd);
        auto after = statFields(dir);
        if (!after || after->startTicks != before->startTicks) continue;
        running.push_back({pid, bundleIdentifier, before->parent, std::move(reference)});
    }
    ::closedir(proc);
    std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return running;
}

bool LinuxApplications::isRunning(const RunningApplication& application) {
    if (application.reference) return !pidfdEnded(*application.reference);
    return ::kill(application.pid, 0) == 0 && !isZombie(application.pid);
}

bool LinuxApplications::terminate(const RunningApplication& application) {
    if (application.reference) return pidfdSignal(*application.reference, SIGTERM);
    return ::kill(application.pid, SIGTERM) == 0;
}

bool LinuxApplications::forceTerminate(const RunningApplication& application) {
    if (application.reference) return pidfdSignal(*application.reference, SIGKILL);
    return ::kill(application.pid, SIGKILL) == 0;
}

std::optional<std::string> LinuxApplications::applicationLocation(const std::string& bundleIdentifier) {
    auto entry = table_.find(bundleIdentifier);
    if (entry == table_.end()) return std::nullopt;
    std::vector<std::string> folders;
    auto dataHome = environment_.get("XDG_DATA_HOME");
    folders.push_back(dataHome && !dataHome->empty() ? *dataHome : environment_.homeDirectory() + "/.local/share");
    auto dataDirs = environment_.get("XDG_DATA_DIRS");
    std::string dirs = dataDirs && !dataDirs->empty() ? *dataDirs : "/usr/local/share:/usr/share";
    std::stringstream stream(dirs);
    for (std::string dir; std::getline(stream, dir, ':');) {
        if (!dir.empty()) folders.push_back(dir);
    }
    for (const auto& folder : folders) {
        for (const auto& desktop : entry->second.desktopEntries) {
            std::string path = folder + "/applications/" + desktop;
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
        }
    }
    return std::nullopt;
}

bool LinuxApplications::openApplication(const std::string& location) {
    return launchDetached("gio", {"launch", location});
}

bool LinuxApplications::openURL(const std::string& url) { return launchDetached("xdg-open", {url}); }

bool LinuxApplications::isActive(const RunningApplication& application) {
    return accessibility_ && accessibility_->applicationIsActive(application.pid);
}

void LinuxApplications::activate(const RunningApplication& application) {
    if (!accessibility_) return;
    std::string busName;
    if (auto entry = applicationLocation(application.bundleIdentifier)) busName = dbusActivationName(*entry);
    if (!busName.empty()) {
        // Drivers ask again on every look while the app is not active; the
        // app itself is asked at most once in a while (each ask may present
        // its window anew).
        constexpr auto kBusActivationGap = std::chrono::seconds(3);
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(activationMutex_);
        auto last = lastBusActivation_.find(application.pid);
        if (last != lastBusActivation_.end() && now - last->second < kBusActivationGap) {
            busName.clear();
        } else {
            if (lastBusActivation_.size() > 64) lastBusActivation_.clear();
            lastBusActivation_[application.pid] = now;
        }
    }
    accessibility_->activateApplication(application.pid, busName);
}

bool LinuxApplications::openURLWithApplication(const std::string& url, const std::string& location) {
    return launchDetached("gio", {"launch", location, url});
}

std::optional<ApplicationCommand> LinuxApplications::launchCommand(const RunningApplication& application) {
    const std::string dir = "/proc/" + std::to_string(application.pid);
    auto link = [&](const std::string& name) -> std::string {
        char target[4096];
        ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    };
    ApplicationCommand command;
    command.executable = link("exe");
    // Replaced since it started: the path is kept, but the identity below is
    // the file it ran, so the one now at that path is never started instead.
    if (command.executable.ends_with(" (deleted)")) command.executable.resize(command.executable.size() - 10);
    struct stat running {};
    if (::stat((dir + "/exe").c_str(), &running) != 0) return std::nullopt;
    command.executableIdentity = {running.st_dev, running.st_ino};
    command.workingDirectory = link("cwd");
    std::string cmdline = readSmallFile(dir + "/cmdline");
    std::vector<std::string> words;
    for (std::size_t start = 0; start < cmdline.size();) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        words.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (command.executable.empty() || words.empty() || isZombie(application.pid)) return std::nullopt;
    // What was read belongs to the instance only if it still runs now.
    if (application.reference && pidfdEnded(*application.reference)) return std::nullopt;
    command.arguments.assign(words.begin() + 1, words.end());
    return command;
}

bool LinuxApplications::launchAgain(const ApplicationCommand& command) {
    // The folders on the way are nobody else's either, so the file checked
    // here is the file started.
    auto identity = fileOnlyUserCanReplace(command.executable);
    if (!identity || *identity != command.executableIdentity) return false;
    ProcessSpec spec;
    spec.executable = command.executable;
    spec.arguments = command.arguments;
    spec.environment = environment_.all();
    spec.workingDirectory = command.workingDirectory;
    spec.newSession = true;
    return launchForTheMember(std::move(spec));
}

bool LinuxApplications::launchDetached(const std::string& executable, const std::vector<std::string>& arguments) {
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = arguments;
    spec.newProcessGroup = true;
    return launchForTheMember(std::move(spec));
}

bool LinuxApplications::launchForTheMember(ProcessSpec spec) {
    try {
        // Nobody reads what the launcher or the program it starts writes later.
        spec.discardOutput = true;
        // What it opened is the member's, not ours: our quitting leaves it alone.
        spec.survivesQuit = true;
        // The launcher's reader thread reaps it; the handle may go.
        processes_.launch(spec, {});
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace velmora
