// Lines from a Codex app-server as the child reader sees them: framed with a
// limit, sorted out, and then what the reader does with each kind — the answer
// to a server request is built around the request's own "id" and written out,
// replies and notifications are copied and serialised. Nothing may crash or
// recurse without bound, and every line that is not dropped is a JSON object.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "chat/JsonRpcChild.hpp"
#include "chat/LineFramer.hpp"

using velmora::JsonLineMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    velmora::LineFramer framer(1 << 16);
    framer.append(stream, [](std::string_view line) {
        JsonLineMessage message = velmora::classifyJsonLine(line);
        switch (message.kind) {
            case JsonLineMessage::Kind::dropped:
                break;
            case JsonLineMessage::Kind::serverRequest: {
                FUZZ_CHECK(!message.params.is_discarded());
                nlohmann::json answer{{"error", {{"code", -32601}, {"message", "Unsupported request"}}}};
                answer["id"] = message.id;
                answer["jsonrpc"] = "2.0";
                FUZZ_CHECK(!velmora::compactJSON(answer).empty());
                break;
            }
            case JsonLineMessage::Kind::reply: {
                FUZZ_CHECK(message.message.is_object());
                nlohmann::json copy = message.message;
                FUZZ_CHECK(!velmora::compactJSON(copy).empty());
                break;
            }
            case JsonLineMessage::Kind::notification: {
                FUZZ_CHECK(message.params.is_object());
                FUZZ_CHECK(!velmora::compactJSON(message.params).empty());
                break;
            }
        }
    });
    return 0;
}
