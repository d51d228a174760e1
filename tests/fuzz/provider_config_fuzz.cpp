// The Pallas provider edit on any configuration text: no crash, our entry is
// present afterwards (or the text is left alone), and applying the edit to its
// own result changes nothing.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "remote/VelmoraProviderConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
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
