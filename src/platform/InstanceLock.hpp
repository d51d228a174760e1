#pragma once

#include <memory>
#include <string>

namespace velmora {

// An exclusive lock on a file, held while the object lives (and released by
// the system when the process ends, however it ends).
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Takes the lock on `path` (created with mode 0600, its folder 0700) without
// waiting; none when another process holds it. Throws Error when the file
// cannot be opened.
std::unique_ptr<InstanceLock> tryAcquireInstanceLock(const std::string& path);

}  // namespace velmora
