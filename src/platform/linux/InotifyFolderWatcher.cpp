#include "platform/linux/InotifyFolderWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "platform/Error.hpp"

namespace velmora {
namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder itself when it exists, else its nearest existing parent.
std::string nearestExisting(std::string path) {
    while (!path.empty() && path != "/" && !isDirectory(path)) {
        auto slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return path.empty() ? "/" : path;
}

struct State {
    std::mutex mutex;
    bool ended = false;
    std::function<void()> changed;
    int inotify = -1;
    int wake[2] = {-1, -1};
    std::vector<std::string> folders;
    // Watch descriptor of each folder watched now.
    std::map<std::string, int> watched;

    ~State() {
        for (int fd : {inotify, wake[0], wake[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Watches each folder, or its nearest existing parent while it is
    // missing, so that folders made since are watched themselves. Watches
    // still in use are left alone: replacing one would report its removal.
    bool arm() {
        std::set<std::string> targets;
        for (const auto& folder : folders) targets.insert(nearestExisting(folder));
        for (auto it = watched.begin(); it != watched.end();) {
            if (targets.contains(it->first)) {
                ++it;
            } else {
                ::inotify_rm_watch(inotify, it->second);
                it = watched.erase(it);
            }
        }
        for (const auto& target : targets) {
            if (watched.contains(target)) continue;
            int descriptor = ::inotify_add_watch(inotify, target.c_str(), kEntryEvents);
            if (descriptor >= 0) watched[target] = descriptor;
        }
        return !watched.empty();
    }

    // Forgets the watches the kernel reports gone (their folder went), so
    // that the next `arm` watches a parent instead.
    void forgetEnded(const char* buffer, ssize_t length) {
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((event->mask & IN_IGNORED) != 0) {
                std::erase_if(watched, [&](const auto& entry) { return entry.second == event->wd; });
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }

    void run() {
        alignas(struct inotify_event) char buffer[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {wake[0], POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            ssize_t length = ::read(inotify, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            std::lock_guard guard(mutex);
            if (ended) return;
            forgetEnded(buffer, length);
            arm();
            if (changed) changed();
        }
    }
};

class InotifyFolderWatch final : public FolderWatch {
public:
    explicit InotifyFolderWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~InotifyFolderWatch() override {
        {
            std::lock_guard guard(state_->mutex);
            state_->ended = true;
            state_->changed = nullptr;
        }
        char byte = 1;
        // The watch's thread wakes, sees the end and lets the state go.
        [[maybe_unused]] ssize_t written = ::write(state_->wake[1], &byte, 1);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<FolderWatch> InotifyFolderWatcher::watch(std::vector<std::string> folders, std::function<void()> changed) {
    auto state = std::make_shared<State>();
    state->folders = std::move(folders);
    state->changed = std::move(changed);
    state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify < 0 || ::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw Error("VelmoraFolderWatch", errno, std::string("Folders could not be watched: ") + std::strerror(errno) + ".");
    }
    if (!state->arm()) throw Error("VelmoraFolderWatch", 1, "Folders could not be watched.");
    // Detached: nobody waits for it; it ends at the watch's end.
    std::thread([state] { state->run(); }).detach();
    return std::make_unique<InotifyFolderWatch>(state);
}

}  // namespace velmora
