#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora {

// Writes all of `data` to the descriptor, retrying interrupted and partial
// writes. False (with errno set) when a write fails.
inline bool writeAll(int fd, const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velmora
