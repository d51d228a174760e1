#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Process.hpp"

namespace velmora {

struct ProcessState;

// Child processes through posix_spawn: every descriptor but the three
// standard ones is closed in the child, a reader thread delivers output as it
// arrives and reaps the child, so none is left a zombie.
class LinuxProcesses final : public Processes {
public:
    std::shared_ptr<ChildProcess> launch(const ProcessSpec& spec, ProcessCallbacks callbacks) override;

    // The application quits: later launches fail; children launched with
    // `survivesQuit` are left to finish and their waiters released at once;
    // every other child still running gets SIGTERM, and SIGKILL (with its
    // group) when it is still there after `grace`. Returns once those have
    // ended, or `grace` plus one second at the most.
    void quit(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    std::mutex mutex_;
    bool quitting_ = false;
    std::vector<std::weak_ptr<ProcessState>> children_;
};

}  // namespace velmora
