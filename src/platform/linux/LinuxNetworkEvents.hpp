#pragma once

#include <memory>
#include <mutex>

#include "platform/NetworkEvents.hpp"

namespace velmora {

// Watches, on a thread of its own started by the first subscription:
// rtnetlink (links, addresses and routes; every Linux has it), logind's
// PrepareForSleep and NetworkManager's StateChanged on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set); what is missing is skipped quietly.
// GIO is opened only then, so a process that never subscribes never loads it.
// Destroying it ends the watching without waiting for the thread.
class LinuxNetworkEvents final : public NetworkEvents {
public:
    LinuxNetworkEvents() = default;
    ~LinuxNetworkEvents() override;

    struct Watcher;

private:
    void startWatching() override;

    std::once_flag started_;
    std::shared_ptr<Watcher> watcher_;
};

}  // namespace velmora
