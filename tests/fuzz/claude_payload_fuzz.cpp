// The whole standard output of a Claude Code task, as the task bridge reads it
// back from its output file: the payload found must be an object, and reading
// its members as the bridge does must neither crash nor recurse without bound.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "chat/JsonLineProcess.hpp"
#include "handoff/ClaudeTaskCommand.hpp"
#include "platform/Json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string output(reinterpret_cast<const char*>(data), size);
    auto payload = velmora::parseClaudePayload(output);
    if (!payload) return 0;
    FUZZ_CHECK(payload->is_object());
    for (const char* key : {"result", "session_id", "sessionId", "is_error", "permission_denials"}) {
        auto found = payload->find(key);
        if (found != payload->end()) FUZZ_CHECK(!velmora::compactJSON(*found).empty());
    }
    return 0;
}
