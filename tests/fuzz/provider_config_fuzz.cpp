// The Pallas provider edit on any configuration text: no crash, our entry is
// present afterwards (or the text is left alone), and applying the edit to its
// own result changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.hpp"
#include "remote/VelmoraProviderConfig.hpp"

namespace {

// A carriage return that does not end a line comes out before a line feed and
// reads back as a line break the second time (see pending/provider_config/).
// VELMORA_FUZZ_SKIP_LONE_CR=1 sets such texts aside, so that a run can look
// past that known fault until it is mended.
bool holdsLoneCarriageReturn(const std::string& text) {
    for (std::size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1)) {
        if (i + 1 == text.size() || text[i + 1] != '\n') return true;
    }
    return false;
}

const bool skipLoneCarriageReturns = [] {
    const char* value = std::getenv("VELMORA_FUZZ_SKIP_LONE_CR");
    return value && std::string(value) == "1";
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (skipLoneCarriageReturns && holdsLoneCarriageReturn(text)) return 0;
    const std::string url = "https://velmora.example";
    std::string once = velmora::upsertVelmoraProvider(text, url);
    // Edited (ending with a line break, our entry in place), or left exactly
    // as it was when the text cannot be edited line by line.
    bool edited = !once.empty() && once.back() == '\n' &&
                  once.find("\n  velmora:\n    api: \"" + url + "/api/cli/v1/pallas\"\n") != std::string::npos;
    FUZZ_CHECK(edited || once == text);
    std::string twice = velmora::upsertVelmoraProvider(once, url);
    FUZZ_CHECK(twice == once);
    return 0;
}
