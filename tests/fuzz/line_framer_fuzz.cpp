// The line framer against a plain model: the first byte picks the limit, the
// second how the rest is cut into chunks. Every complete line no longer than
// the limit comes out, in order, and nothing else; the framer never holds more
// than the limit.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "chat/LineFramer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t limit = data[0] % 64;
    std::size_t chunkSeed = data[1];
    std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t end; (end = stream.find('\n', start)) != std::string_view::npos; start = end + 1) {
        if (end - start <= limit) expected.emplace_back(stream.substr(start, end - start));
    }
    std::size_t tail = stream.size() - start;

    velmora::LineFramer framer(limit);
    std::vector<std::string> lines;
    std::size_t offset = 0;
    std::size_t step = 0;
    while (offset < stream.size()) {
        // Chunk sizes from 1 to 16 in a pattern set by the seed byte.
        std::size_t length = 1 + ((chunkSeed >> (step % 8)) ^ step) % 16;
        ++step;
        auto chunk = stream.substr(offset, length);
        offset += chunk.size();
        framer.append(chunk, [&](std::string_view line) {
            FUZZ_CHECK(line.find('\n') == std::string_view::npos);
            lines.emplace_back(line);
        });
        FUZZ_CHECK(framer.buffered() <= limit);
    }
    FUZZ_CHECK(lines == expected);
    FUZZ_CHECK(framer.buffered() == (tail <= limit ? tail : 0));
    return 0;
}
