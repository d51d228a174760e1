#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// A sign-in flow the desktop window drives: "status", "start" or "cancel".
// Called one at a time off the main thread; throws Error with the member's text.
class SignInFlow {
public:
    virtual ~SignInFlow() = default;
    virtual nlohmann::json perform(const std::string& action) = 0;
    virtual void reset() = 0;
};

}  // namespace velmora
