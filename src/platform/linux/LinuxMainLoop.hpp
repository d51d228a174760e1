#pragma once

#include <functional>

namespace velmora {

// Runs the main thread's GLib main loop until `quitMainLoop` is called.
// SIGTERM and SIGINT call `onTerminate` on the main thread, then end the loop.
void runMainLoop(std::function<void()> onTerminate);
void quitMainLoop();

}  // namespace velmora
