#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Environment variables that GTK and WebKit read once, published only for the
// duration of the call that reads them, so that no program this process starts
// later inherits them. A variable the member set is left as it is.
//
// The process environment is replaced by a new array rather than edited in
// place: other threads read it (getenv, child launches) while this runs, and
// glibc's setenv may free the array they are reading. The arrays are kept for
// the life of the process. Main thread only; nothing else here changes the
// environment once threads run.
class ScopedEnvironmentDefaults {
public:
    explicit ScopedEnvironmentDefaults(const std::vector<std::pair<std::string, std::string>>& defaults);
    ~ScopedEnvironmentDefaults();
    ScopedEnvironmentDefaults(const ScopedEnvironmentDefaults&) = delete;
    ScopedEnvironmentDefaults& operator=(const ScopedEnvironmentDefaults&) = delete;

private:
    std::vector<const char*> added_;
};

// GDK without GL: on X11 it otherwise sets up GLX when the display opens,
// which maps Mesa's driver (under the software renderer, LLVM) for the life of
// the process, although nothing of ours draws with GL. For gtk_init.
std::vector<std::pair<std::string, std::string>> toolkitWithoutGL();

// WebKit's UI side without the DMA-BUF renderer and with its render node
// named: otherwise it opens an EGL display of its own, once, to find the GPU
// (mapping the driver as above), although pages are drawn in software and
// reach the window as plain images. For the first web view and its first load.
std::vector<std::pair<std::string, std::string>> webViewWithoutGL();

}  // namespace velmora
