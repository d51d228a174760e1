// What a voice task makes of a Codex app-server's "thread/read" reply and of
// texts it shows the member: the turns, their status, final message and
// error, whether the prompt is readable, a value as cleaned request text, and
// a failure in the member's words. Nothing may crash or recurse without bound,
// and every text that comes out of valid UTF-8 is valid UTF-8 of bounded length.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "handoff/CodexAppServerClient.hpp"
#include "handoff/TaskRecords.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

using velmora::CodexAppServerClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string failure = velmora::userFacingFailure(text);
    if (velmora::isValidUTF8(text)) {
        FUZZ_CHECK(velmora::isValidUTF8(failure));
        FUZZ_CHECK(velmora::graphemeCount(failure) <= 500);
    }
    auto reply = velmora::parseUntrustedJson(text);
    if (!reply) return 0;
    std::string cleaned = velmora::clean(*reply, 120);
    FUZZ_CHECK(velmora::graphemeCount(cleaned) <= 120);
    for (const auto& turn : CodexAppServerClient::turns(*reply)) {
        FUZZ_CHECK(turn.is_object());
        std::string status = CodexAppServerClient::normalisedStatus(turn);
        FUZZ_CHECK(status.find('_') == std::string::npos && status.find('-') == std::string::npos);
        (void)CodexAppServerClient::finalMessage(turn);
        (void)CodexAppServerClient::turnError(turn);
        if (auto id = CodexAppServerClient::string(turn, "id")) {
            (void)CodexAppServerClient::responseContainsReadableTurn(*reply, *id);
        }
    }
    return 0;
}
