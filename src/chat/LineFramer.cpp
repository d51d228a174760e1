#include "chat/LineFramer.hpp"

namespace velmora {

bool LineFramer::append(std::string_view chunk, const std::function<void(std::string_view line)>& onLine) {
    bool withinLimit = true;
    while (!chunk.empty()) {
        auto end = chunk.find('\n');
        if (end == std::string_view::npos) {
            if (skipping_) return withinLimit;
            if (buffer_.size() + chunk.size() > limit_) {
                buffer_.clear();
                buffer_.shrink_to_fit();
                skipping_ = true;
                return false;
            }
            buffer_.append(chunk);
            return withinLimit;
        }
        std::string_view piece = chunk.substr(0, end);
        chunk.remove_prefix(end + 1);
        if (skipping_) {
            skipping_ = false;
            continue;
        }
        if (buffer_.size() + piece.size() > limit_) {
            buffer_.clear();
            buffer_.shrink_to_fit();
            withinLimit = false;
        } else if (buffer_.empty()) {
            onLine(piece);
        } else {
            buffer_.append(piece);
            std::string line = std::move(buffer_);
            buffer_.clear();
            onLine(line);
        }
    }
    return withinLimit;
}

}  // namespace velmora
