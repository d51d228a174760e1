#pragma once

#include "platform/Process.hpp"

namespace velmora {

// Child processes through posix_spawn: every descriptor but the three
// standard ones is closed in the child, a reader thread delivers output as it
// arrives and reaps the child, so none is left a zombie.
class LinuxProcesses final : public Processes {
public:
    std::shared_ptr<ChildProcess> launch(const ProcessSpec& spec, ProcessCallbacks callbacks) override;
};

}  // namespace velmora
