#include "app/Relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace velmora {

void closeDescriptorsOnExec() {
    // One call on kernels since 5.11; the descriptor table otherwise.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) {
        // No /proc: every possible descriptor number.
        long limit = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return;
    }
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

int relaunch(const std::string& path, int argc, char** argv) {
    std::cout << std::flush;
    std::vector<char*> arguments{const_cast<char*>(path.c_str())};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    closeDescriptorsOnExec();
    ::execv(path.c_str(), arguments.data());
    std::cerr << "Velmora Zovovud could not restart: " << std::strerror(errno) << ".\n";
    return 1;
}

}  // namespace velmora
