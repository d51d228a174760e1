#pragma once

#include "platform/FolderWatch.hpp"

namespace velmora {

// inotify, read by a thread of each watch that sleeps in poll(2) until the
// kernel reports a change or the watch ends.
class InotifyFolderWatcher final : public FolderWatcher {
public:
    std::unique_ptr<FolderWatch> watch(std::vector<std::string> folders, std::function<void()> changed) override;
};

}  // namespace velmora
