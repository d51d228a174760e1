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

    // The gateway URL when this chunk completed the first readiness line;
    // none before that, and none ever after.
    std::optional<std::string> consume(const std::string& chunk);
    bool didBecomeReady() const { return didBecomeReady_; }

private:
    std::string sessionToken_;
    std::string outputBuffer_;
    bool didBecomeReady_ = false;
};

}  // namespace velmora
