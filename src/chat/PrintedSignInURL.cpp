#include "chat/PrintedSignInURL.hpp"

#include <algorithm>

#include "platform/WebURL.hpp"

namespace velmora {

namespace {

// Ends an address: white space, control characters, quotes and brackets a
// message may wrap it in.
bool endsAddress(unsigned char c) { return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

}  // namespace

bool PrintedSignInURL::accepts(std::string_view text) const {
    auto url = parseWebURL(text);
    if (!url || url->scheme != "https" || url->user || url->password || url->port) return false;
    return std::find(hosts_.begin(), hosts_.end(), url->host) != hosts_.end();
}

std::optional<std::string> PrintedSignInURL::feed(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    if (found_ || text_.size() >= kOutputLimit) return std::nullopt;
    text_.append(chunk.substr(0, kOutputLimit - text_.size()));
    // Every address whose end has arrived, in order; an unfinished one waits for more output.
    for (;;) {
        auto start = text_.find("https://", scanned_);
        if (start == std::string::npos) {
            // Keep looking from where a split "https://" could begin.
            scanned_ = std::max(scanned_, text_.size() > 7 ? text_.size() - 7 : std::size_t{0});
            return std::nullopt;
        }
        auto end = start;
        while (end < text_.size() && !endsAddress(static_cast<unsigned char>(text_[end]))) ++end;
        if (end == text_.size()) {
            scanned_ = start;
            return std::nullopt;
        }
        scanned_ = end;
        std::string candidate = text_.substr(start, end - start);
        // Sentence punctuation after the address is not part of it.
        while (!candidate.empty() && std::string_view(".,;:!?)]}").find(candidate.back()) != std::string_view::npos) {
            candidate.pop_back();
        }
        if (accepts(candidate)) {
            found_ = true;
            return candidate;
        }
    }
}

}  // namespace velmora
