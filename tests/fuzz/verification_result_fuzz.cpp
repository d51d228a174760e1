// A Claude Zovovud answer under the "verify" stage: whatever the chat wrote,
// the reduced answer is the text itself or at most four non-empty lines, the
// last three naming the passed verification, its verdict and its briefing.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "handoff/VelmoraClaudeTaskBridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string result = velmora::normaliseZovovudVerificationResult(text, "verify");
    if (result == text) return 0;
    auto verification = result.rfind("\nVERIFICATION: PASSED\nVERDICT: ");
    FUZZ_CHECK(result.rfind("VERIFICATION: PASSED\nVERDICT: ", 0) == 0 || verification != std::string::npos);
    FUZZ_CHECK(result.find("\nPHONE BRIEFING: ") != std::string::npos);
    FUZZ_CHECK(result.back() != '\n');
    return 0;
}
