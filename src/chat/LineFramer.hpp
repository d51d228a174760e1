#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Splits a byte stream into lines ended by a line feed. A partial line is kept
// until its end arrives, up to `limit` bytes: past that it is dropped, and the
// rest of that line is skipped up to its line feed, so the memory held never
// grows past the limit whatever the stream holds.
class LineFramer {
public:
    explicit LineFramer(std::size_t limit) : limit_(limit) {}

    // Calls `onLine` with each complete line (without its line feed) in order;
    // returns false when a partial line passed the limit and was dropped.
    bool append(std::string_view chunk, const std::function<void(std::string_view line)>& onLine);
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::size_t limit_;
    std::string buffer_;
    bool skipping_ = false;
};

}  // namespace velmora
