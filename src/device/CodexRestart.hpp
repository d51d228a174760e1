#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Applications.hpp"
#include "platform/Clock.hpp"
#include "platform/Dispatch.hpp"

namespace velmora {

// Quits the running Codex apps and opens Codex again, on the main thread, as
// a chain of main-loop timers so the main loop keeps running between checks:
// a polite quit with up to 4 seconds to go, then a forced quit with up to 8
// more, checking every 0.2 seconds. `finished` is called once, on the main
// thread, with whether Codex ran and was reopened. Without a desktop entry
// Codex is started again as each instance the member started was (not the
// helpers an instance started): the same executable file, arguments and
// working folder, read before it was asked to quit.
class CodexRestart : public std::enable_shared_from_this<CodexRestart> {
public:
    CodexRestart(Applications& applications, Queue& main, Clock& clock, std::function<void(bool)> finished)
        : applications_(applications), main_(main), clock_(clock), finished_(std::move(finished)) {}

    // Main thread.
    void begin();

private:
    void check();
    void reopen();
    bool anyRunning();
    void finish(bool reopened);

    Applications& applications_;
    Queue& main_;
    Clock& clock_;
    std::function<void(bool)> finished_;
    std::vector<RunningApplication> running_;
    std::vector<ApplicationCommand> commands_;
    std::chrono::steady_clock::time_point deadline_;
    bool forced_ = false;
};

}  // namespace velmora
