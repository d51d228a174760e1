// The accessibility helper's line protocol, both ways, on any bytes: the
// first byte picks the line buffer's limit, the rest is the stream. Every
// line is read as a request (the helper's side) and as a reply (the
// program's side). What parses survives a round trip; what the result
// readers accept stays within the protocol's limits; the buffer never holds
// more than its limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.hpp"
#include "platform/linux/AtspiProtocol.hpp"

namespace {

std::string_view withoutLineFeed(const std::string& line) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    return std::string_view(line).substr(0, line.size() - 1);
}

void checkLine(std::string_view line) {
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    if (auto request = velmora::parseAtspiRequest(line)) {
        FUZZ_CHECK(velmora::atspiRequestId(line) == request->id);
        FUZZ_CHECK(request->elements.size() <= velmora::kAtspiMaximumReleased);
        std::string encoded = velmora::atspiRequestLine(*request);
        auto again = velmora::parseAtspiRequest(withoutLineFeed(encoded));
        FUZZ_CHECK(again && *again == *request);
    }
    if (auto reply = velmora::parseAtspiReply(line)) {
        if (auto text = velmora::atspiResultText(reply->result)) FUZZ_CHECK(text->size() <= velmora::kAtspiMaximumText);
        if (auto elements = velmora::atspiResultElements(reply->result)) {
            FUZZ_CHECK(elements->size() <= velmora::kAtspiMaximumChildren);
        }
        if (auto extents = velmora::atspiResultRect(reply->result)) {
            FUZZ_CHECK(extents->width == extents->width && extents->height == extents->height);
        }
        velmora::atspiResultBool(reply->result);
        velmora::atspiResultElement(reply->result);
        auto again = velmora::parseAtspiReply(withoutLineFeed(velmora::atspiReplyLine(reply->id, reply->result)));
        FUZZ_CHECK(again && again->id == reply->id);
    }
    std::string text(line);
    std::size_t limit = text.size() / 2;
    std::string cut = velmora::cutUtf8(text, limit);
    FUZZ_CHECK(cut.size() <= limit && text.compare(0, cut.size(), cut) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t limit = 16 + data[0] * 64;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    velmora::AtspiLineBuffer buffer(limit);
    // Chunks of a few sizes, so lines are cut anywhere.
    for (std::size_t offset = 0, step = 0; offset < stream.size(); ++step) {
        auto chunk = stream.substr(offset, 1 + (step * 7) % 23);
        offset += chunk.size();
        buffer.append(chunk, [&](std::string_view line) {
            FUZZ_CHECK(line.size() <= limit);
            checkLine(line);
        });
        FUZZ_CHECK(buffer.buffered() <= limit);
    }
    return 0;
}
