#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// Watches Pallas's output for "PALLAS_BACKEND_READY port=N" or
// "PALLAS_DASHBOARD_READY port=N", across chunks, within the last 32000
// characters of output, and yields the local gateway URL once.
class RuntimeReadiness {
public:
    static constexpr std::size_t kWindow = 32000;
    // Seconds without output after which digits at the very end of it are the
    // whole port: a readiness line whose line break has not come (yet).
    static constexpr double kQuietTime = 0.5;

    explicit RuntimeReadiness(std::string sessionToken) : sessionToken_(std::move(sessionToken)) {}

    // The gateway URL when this chunk of output completed the first readiness
    // line; none before that, and none ever after. A chunk that is not UTF-8
    // is ignored, except for a character split between two chunks.
    std::optional<std::string> consume(const std::string& chunk);
    bool didBecomeReady() const { return didBecomeReady_; }
    // The last chunk left a readiness line's digits at the end of the output.
    bool awaitsQuiet() const { return !didBecomeReady_ && endsInDigits_; }
    // Counts the chunks consumed, so that a quiet-time check knows whether more came.
    std::uint64_t chunks() const { return chunks_; }
    // The output has been quiet for kQuietTime since the last chunk: the
    // gateway URL when digits at its end complete the first readiness line
    // (once, as from `consume`).
    std::optional<std::string> settle();

private:
    std::optional<std::string> readyWith(const std::string& digits);

    std::string sessionToken_;
    std::string outputBuffer_;
    std::string unfinished_;
    bool didBecomeReady_ = false;
    bool endsInDigits_ = false;
    std::uint64_t chunks_ = 0;
};

}  // namespace velmora
