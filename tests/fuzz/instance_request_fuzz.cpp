#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/InstanceChannel.hpp"

// A request from another process on the instance socket: it parses, or it
// does not, and what parses encodes back to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string message(reinterpret_cast<const char*>(data), size);
    if (auto request = velmora::parseInstanceRequest(message)) {
        FUZZ_CHECK(velmora::encodeInstanceRequest(*request) == message);
    }
    return 0;
}
