#include "remote/RuntimeReadiness.hpp"

#include "platform/Text.hpp"

namespace velmora {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct ReadinessPort {
    std::string digits;
    // The digits reach the end of the text: more of them may follow.
    bool atEnd = false;
};

// The digits after the first readiness marker in the text, if one with digits is there.
std::optional<ReadinessPort> firstReadinessPort(const std::string& text) {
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
            if (i > digits) return ReadinessPort{text.substr(digits, i - digits), i == text.size()};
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
    ++chunks_;
    auto found = firstReadinessPort(outputBuffer_);
    endsInDigits_ = found && found->atEnd;
    // Output that ends inside the digits may go on with more of them.
    if (!found || found->atEnd) return std::nullopt;
    return readyWith(found->digits);
}

std::optional<std::string> RuntimeReadiness::settle() {
    if (!awaitsQuiet()) return std::nullopt;
    auto found = firstReadinessPort(outputBuffer_);
    endsInDigits_ = false;
    if (!found) return std::nullopt;
    return readyWith(found->digits);
}

std::optional<std::string> RuntimeReadiness::readyWith(const std::string& digits) {
    if (digits.size() > 5) return std::nullopt;
    int port = std::stoi(digits);
    if (port > 65535) return std::nullopt;
    didBecomeReady_ = true;
    outputBuffer_.clear();
    return "ws://127.0.0.1:" + std::to_string(port) + "/api/ws?token=" + sessionToken_;
}

}  // namespace velmora
