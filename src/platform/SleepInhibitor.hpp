#pragma once

#include <string>

namespace velmora {

// Keeps the computer from sleeping while idle (never from a sleep the member
// asks for). Both calls return at once; the implementation talks to the
// system on a thread of its own and fails quietly where nothing listens.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Holds one inhibitor, given `reason`; nothing more while one is held.
    virtual void inhibit(const std::string& reason) = 0;
    // Lets go of the inhibitor held, if any.
    virtual void release() = 0;
};

}  // namespace velmora
