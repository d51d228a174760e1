// Stands in for an Electron application: the main process starts a helper
// of its own executable ("--type=renderer", as Electron does for each
// renderer), which ends when its parent does; both wait for a signal.
//
//   fake_electron [ARGUMENTS…]

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    bool helper = argc > 1 && std::string(argv[1]).starts_with("--type=");
    if (!helper) {
        pid_t parent = ::getpid();
        pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(0);
            ::execl("/proc/self/exe", argv[0], "--type=renderer", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    for (;;) ::pause();
}
