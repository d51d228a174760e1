#pragma once

#include <optional>
#include <string>

namespace velmora {

// Watches Pallas's output for "PALLAS_BACKEND_READY port=N" or
// "PALLAS_DASHBOARD_READY port=N", across chunks, within the last 32000
// characters of output, and yields the local gateway URL once.
class RuntimeReadiness {
public:
    static constexpr std::size_t kWindow = 32000;

    explicit RuntimeReadiness(std::string sessionToken) : sessionToken_(std::move(sessionToken)) {}

    // The gateway URL when this chunk of output completed the first readiness
    // line; none before that, and none ever after. A chunk that is not UTF-8
    // is ignored, except for a character split between two chunks.
    std::optional<std::string> consume(const std::string& chunk);
    bool didBecomeReady() const { return didBecomeReady_; }

private:
    std::string sessionToken_;
    std::string outputBuffer_;
    std::string unfinished_;
    bool didBecomeReady_ = false;
};

}  // namespace velmora
