#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// A watch on folders; destroying it (on any thread, the main one included)
// ends it at once without waiting for anything, and `changed` is not called
// once the destructor has returned.
class FolderWatch {
public:
    virtual ~FolderWatch() = default;
};

// Tells when entries appear, change or go in a few folders, without polling.
class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
    // Calls `changed` (on a thread of the watcher's, never the caller's)
    // after an entry in one of the folders was created, written, moved or
    // removed. A folder that does not exist yet is watched from its nearest
    // existing parent and counts as soon as it appears. Throws Error when no
    // watch can be set up at all.
    virtual std::unique_ptr<FolderWatch> watch(std::vector<std::string> folders, std::function<void()> changed) = 0;
};

}  // namespace velmora
