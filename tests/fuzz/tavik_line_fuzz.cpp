// Lines from the Tavik worker as the client's reader sees them: framed with
// the client's limit, parsed with the depth limit, sorted out by id, and the
// reply read as the client reads it ("error" text, else a "result" object).
// Nothing may crash or recurse without bound.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "chat/LineFramer.hpp"
#include "chat/TavikWorkerClient.hpp"
#include "platform/Json.hpp"

using velmora::TavikLine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    velmora::LineFramer framer(velmora::TavikWorkerClient::kBufferLimit);
    framer.append(stream, [](std::string_view text) {
        TavikLine line = velmora::classifyTavikLine(velmora::untrustedJson(text));
        switch (line.kind) {
            case TavikLine::Kind::dropped:
            case TavikLine::Kind::delta:
                break;
            case TavikLine::Kind::reply: {
                FUZZ_CHECK(line.reply.is_object());
                nlohmann::json copy = line.reply;
                auto error = copy.find("error");
                auto result = copy.find("result");
                if ((error == copy.end() || !error->is_string()) && result != copy.end() && result->is_object()) {
                    FUZZ_CHECK(!velmora::compactJSON(*result).empty());
                }
                break;
            }
        }
    });
    return 0;
}
