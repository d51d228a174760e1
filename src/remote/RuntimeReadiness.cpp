#include "remote/RuntimeReadiness.hpp"

#include "platform/Text.hpp"

namespace velmora {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits after the first readiness marker in the text, if a whole one is there.
std::optional<std::string> firstReadinessPort(const std::string& text) {
    const std::string markers[] = {"PALLAS_BACKEND_READY", "PALLAS_DASHBOARD_READY"};
    std::size_t from = 0;
    for (;;) {
        std::size_t found = std::string::npos;
        std::size_t length = 0;
        for (const auto& marker : markers) {
            auto at = text.find(marker, from);
            if (at < found) {
                found = at;
                length = marker.size();
            }
        }
        if (found == std::string::npos) return std::nullopt;
        std::size_t i = found + length;
        std::size_t spaces = i;
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::string key = "port=";
        if (i > spaces && text.compare(i, key.size(), key) == 0) {
            i += key.size();
            std::size_t digits = i;
            while (i < text.size() && isDigit(text[i])) ++i;
            if (i > digits) return text.substr(digits, i - digits);
        }
        from = found + 1;
    }
}

}  // namespace

std::optional<std::string> RuntimeReadiness::consume(const std::string& chunk) {
    if (didBecomeReady_) return std::nullopt;
    outputBuffer_ += chunk;
    if (outputBuffer_.size() > kWindow) {
        std::size_t count = graphemeCount(outputBuffer_);
        if (count > kWindow) outputBuffer_.erase(0, graphemePrefix(outputBuffer_, count - kWindow).size());
    }
    auto digits = firstReadinessPort(outputBuffer_);
    if (!digits || digits->size() > 5) return std::nullopt;
    int port = std::stoi(*digits);
    if (port > 65535) return std::nullopt;
    didBecomeReady_ = true;
    outputBuffer_.clear();
    return "ws://127.0.0.1:" + std::to_string(port) + "/api/ws?token=" + sessionToken_;
}

}  // namespace velmora
