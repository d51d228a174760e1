// A downloaded update as the updater unpacks it (after its signature held):
// either refused with the member's text or a list of plain relative paths
// that lie within the archive's bytes. Nothing may crash or read past the end.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/Error.hpp"
#include "platform/UpdateArchive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view archive(reinterpret_cast<const char*>(data), size);
    try {
        std::size_t total = 0;
        bool program = false;
        for (const auto& file : velmora::readUpdateArchive(archive)) {
            FUZZ_CHECK(!file.path.empty() && file.path.front() != '/');
            std::string wrapped = "/" + file.path + "/";
            FUZZ_CHECK(wrapped.find("/../") == std::string::npos && wrapped.find("/./") == std::string::npos &&
                       wrapped.find("//") == std::string::npos);
            total += file.contents.size();
            program = program || file.path == "velmora-zovovud";
        }
        FUZZ_CHECK(program && total <= size);
    } catch (const velmora::Error& error) {
        FUZZ_CHECK(error.message == "The update could not be verified and was not installed.");
    }
    return 0;
}
