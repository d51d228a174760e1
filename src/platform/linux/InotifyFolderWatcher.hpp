#pragma once

#include "platform/FolderWatch.hpp"

namespace velmora {

// inotify, read by a thread of each watch that sleeps in poll(2) until the
// kernel reports a change or the watch ends.
class InotifyFolderWatcher final : public FolderWatcher {
public:
    std::unique_ptr<FolderWatch> watch(std::vector<std::string> folders, std::function<void()> changed) override;

    // Whether an entry `name` changing in `watched` matters to a watch on
    // `folders`: `watched` is one of them, or it stands in for a missing one
    // and `name` is the next step of the way down to it (a dotfile written in
    // the home folder while "~/.velmora" is awaited does not matter).
    static bool concerns(const std::string& watched, const std::string& name, const std::vector<std::string>& folders);
};

}  // namespace velmora
