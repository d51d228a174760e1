#pragma once

#include <string>

namespace velmora {

// Marks every descriptor above standard error close-on-exec. Libraries open
// some without the flag (Asio's sockets among them), and a socket still
// closing in the background would otherwise live on in the program that
// replaces this one.
void closeDescriptorsOnExec();

// Runs the program at `path` in place of this process, with the arguments
// after argv[0] and the same environment; returns 1 only when that fails,
// after saying why on standard error. No descriptor but the standard three
// reaches the new program, the instance lock's included, so it can take the lock.
int relaunch(const std::string& path, int argc, char** argv);

}  // namespace velmora
