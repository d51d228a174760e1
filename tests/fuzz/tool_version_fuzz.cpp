// The version line a tool prints for "--version", as doctor reads it: the
// version word found is a part of the line made of digits and dots only, and
// comparing it with a tested version never crashes.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "app/VersionComparison.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string word = velmora::firstVersionWord(line);
    FUZZ_CHECK(word.empty() || line.find(word) != std::string::npos);
    FUZZ_CHECK(word.find_first_not_of("0123456789.") == std::string::npos);
    FUZZ_CHECK(word.empty() || (word[0] >= '0' && word[0] <= '9'));
    auto order = velmora::compareDottedVersions(word, "0.169.0");
    if (order) FUZZ_CHECK(*order >= -1 && *order <= 1);
    return 0;
}
