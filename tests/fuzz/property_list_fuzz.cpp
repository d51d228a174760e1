// A property list file (XML or binary) read as the router reads managed
// preferences: no crash; a result is a JSON object that serialises; a file
// over the size bound is refused.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/PropertyList.hpp"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& scratchPath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/velmora-plist-fuzz-XXXXXX";
        int descriptor = mkstemp(pattern.data());
        FUZZ_CHECK(descriptor >= 0);
        close(descriptor);
        static std::string removed;
        removed = pattern;
        std::atexit([] { unlink(removed.c_str()); });
        return pattern;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);

    auto value = velmora::readPropertyListDictionary(path);
    if (value) {
        FUZZ_CHECK(value->is_object());
        auto provider = value->find("inferenceProvider");
        if (provider != value->end() && provider->is_string()) (void)provider->get<std::string>().empty();
        std::string text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        FUZZ_CHECK(!text.empty());
        nlohmann::json copy = *value;
        FUZZ_CHECK(copy.size() == value->size());
    }
    if (size > 0) FUZZ_CHECK(!velmora::readPropertyListDictionary(path, size - 1));
    return 0;
}
