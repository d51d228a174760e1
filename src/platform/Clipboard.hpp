#pragma once

#include <optional>
#include <string>

#include "platform/Accessibility.hpp"

namespace velmora {

// The desktop's general clipboard as the toolkit holds it. Main thread only;
// reads may wait on the main loop for the owning application's answer.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual ClipboardSnapshot snapshot() = 0;
    // Moves every time anyone writes the clipboard.
    virtual long changeCount() = 0;
    virtual std::optional<std::string> text() = 0;
    // Clears the clipboard and, when the snapshot has items, writes them back.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
};

}  // namespace velmora
