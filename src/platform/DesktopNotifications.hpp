#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Notices to the person at the computer, one per key, each replaced in place
// as it is shown again. Every call returns at once; the implementation talks
// to the desktop on a thread of its own, and where no notification service
// runs nothing is shown and nothing fails.
class DesktopNotifications {
public:
    struct Notice {
        std::string summary;
        std::string body;
        // Action keys and the labels the member reads, in order.
        std::vector<std::pair<std::string, std::string>> actions;
        // Stays until closed, rather than fading after the desktop's delay.
        bool resident = true;
    };
    // The member chose `action` on the notice shown under `key`. Called on
    // the implementation's thread: it returns at once.
    using ActionHandler = std::function<void(std::uint64_t key, const std::string& action)>;

    virtual ~DesktopNotifications() = default;
    // Shows, or replaces, the notice under `key`. A notice the member
    // dismissed is not shown again under the same key.
    virtual void show(std::uint64_t key, const Notice& notice) = 0;
    virtual void close(std::uint64_t key) = 0;
    // Set once, before the first notice.
    virtual void setActionHandler(ActionHandler handler) = 0;
    // Closes every resident notice still shown and waits until that is done,
    // `timeout` at most: for quitting, off the main loop.
    virtual void closeAll(std::chrono::milliseconds timeout) = 0;
};

}  // namespace velmora
