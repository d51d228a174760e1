#pragma once

#include <functional>
#include <string>

#include "platform/Error.hpp"

namespace velmora::testing {

// The message of the Error an action throws, or "(no error)".
inline std::string errorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.message;
    }
    return "(no error)";
}

}  // namespace velmora::testing
