#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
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

// The process that holds the lock on `path`, read from the system's lock
// table without opening, creating or locking the file; none when nobody
// holds it or the file is not there.
std::optional<pid_t> instanceLockHolder(const std::string& path);

}  // namespace velmora
