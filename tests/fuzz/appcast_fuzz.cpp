#include <cstddef>
#include <cstdint>
#include <string>

#include "app/AppcastUpdater.hpp"
#include "platform/Appcast.hpp"
#include "platform/Error.hpp"

// An update feed from the network: parsing either yields items or throws
// Error, and choosing among the items never fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string xml(reinterpret_cast<const char*>(data), size);
    try {
        auto items = velmora::parseAppcast(xml);
        (void)velmora::AppcastUpdater::bestUpdate(items, "1.0.0");
    } catch (const velmora::Error&) {
    }
    return 0;
}
