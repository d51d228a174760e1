// Stands in for the application at an update's restart: opens descriptors
// the way libraries do (a socket and a file without close-on-exec), writes
// their numbers to OUT.leaked, and relaunches itself through the program's
// own relaunch. The new copy writes the descriptors it holds to OUT.held.
//
//   relaunch_probe OUT

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "app/Relaunch.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string out = argv[1];
    if (::getenv("VELMORA_PROBE_RELAUNCHED")) {
        // Read before the output file adds a descriptor of its own.
        std::string held;
        DIR* folder = ::opendir("/proc/self/fd");
        if (!folder) return 3;
        while (dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(folder)) continue;
            held += std::string(entry->d_name) + '\n';
        }
        ::closedir(folder);
        std::ofstream(out + ".held") << held;
        return 0;
    }
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int file = ::open("/dev/null", O_RDONLY);
    if (socket < 0 || file < 0) return 4;
    std::ofstream(out + ".leaked") << socket << '\n' << file << '\n';
    ::setenv("VELMORA_PROBE_RELAUNCHED", "1", 1);
    return velmora::relaunch("/proc/self/exe", argc, argv);
}
