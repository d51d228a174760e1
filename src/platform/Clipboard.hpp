#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/Accessibility.hpp"

namespace velmora {

// The desktop's general clipboard as the toolkit holds it. Main thread only,
// and no call waits: what another application has to answer arrives later,
// on the main loop, through a completion. A completion runs once, on the main
// thread, and never when the main loop has stopped.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // What the clipboard holds; an owner that does not answer in time leaves
    // out what it did not give (an empty snapshot when it gave nothing).
    virtual void requestSnapshot(std::function<void(ClipboardSnapshot)> done) = 0;
    // Moves every time anyone writes the clipboard.
    virtual long changeCount() = 0;
    // Its plain text; nullopt when it holds none or its owner did not answer in time.
    virtual void requestText(std::function<void(std::optional<std::string>)> done) = 0;
    // Clears the clipboard and, when the snapshot has items, writes them back.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
    // Whether what other applications copy can be read, and the clipboard set
    // again, while this program is not the focused one (not on Wayland).
    virtual bool followsOtherApplications() const { return true; }
};

}  // namespace velmora
