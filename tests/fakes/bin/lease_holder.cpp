// Takes the host lease in a home folder, as another application would.
//   lease_holder hold HOME                      take it, say "held" or "refused", keep it until killed
//   lease_holder contend HOME COUNT MARKER      take and give it back COUNT times; while holding, the
//                                              MARKER file is created exclusively, so two holders at
//                                              once show up as an existing marker (exit 3)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/LinuxFileSystem.hpp"
#include "remote/VelmoraHostLease.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    velmora::LinuxFileSystem files;
    velmora::VelmoraHostLease lease(files, argv[2]);
    if (mode == "hold") {
        std::puts(lease.acquire() ? "held" : "refused");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode != "contend" || argc < 5) return 2;
    int count = std::atoi(argv[3]);
    std::string marker = argv[4];
    int acquired = 0;
    for (int i = 0; i < count; ++i) {
        if (!lease.acquire()) continue;
        ++acquired;
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            std::puts("overlap");
            return 3;
        }
        ::close(fd);
        ::usleep(200);
        ::unlink(marker.c_str());
        lease.release();
    }
    std::printf("acquired %d\n", acquired);
    return 0;
}
