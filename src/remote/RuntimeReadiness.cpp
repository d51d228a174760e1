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
            // Output that ends inside the digits may go on with more of them.
            if (i == text.size()) return std::nullopt;
            if (i > digits) return text.substr(digits, i - digits);
        }
        from = found + 1;
    }
}

// The length of a UTF-8 sequence begun at the end of the bytes and not
// finished there (0 to 3).
std::size_t unfinishedSequenceLength(const std::string& bytes) {
    std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::optional<std::string> RuntimeReadiness::consume(const std::string& chunk) {
    if (didBecomeReady_ || chunk.empty()) return std::nullopt;
    // A read may end inside a character; its first bytes wait for the rest.
    std::string text = std::move(unfinished_) + chunk;
    unfinished_ = text.substr(text.size() - unfinishedSequenceLength(text));
    text.resize(text.size() - unfinished_.size());
    if (!isValidUTF8(text)) {
        unfinished_.clear();
        return std::nullopt;
    }
    outputBuffer_ += text;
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
