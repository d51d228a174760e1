#include "platform/linux/LinuxMainLoop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

namespace velmora {
namespace {

GMainLoop* mainLoop = nullptr;
std::function<void()> terminateHandler;

gboolean onSignal(gpointer) {
    if (terminateHandler) {
        auto handler = std::move(terminateHandler);
        terminateHandler = nullptr;
        handler();
    }
    quitMainLoop();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void runMainLoop(std::function<void()> onTerminate) {
    terminateHandler = std::move(onTerminate);
    ::signal(SIGPIPE, SIG_IGN);
    mainLoop = g_main_loop_new(g_main_context_default(), FALSE);
    guint term = g_unix_signal_add(SIGTERM, onSignal, nullptr);
    guint interrupt = g_unix_signal_add(SIGINT, onSignal, nullptr);
    g_main_loop_run(mainLoop);
    g_source_remove(term);
    g_source_remove(interrupt);
    g_main_loop_unref(mainLoop);
    mainLoop = nullptr;
}

void quitMainLoop() {
    if (mainLoop) g_main_loop_quit(mainLoop);
}

}  // namespace velmora
