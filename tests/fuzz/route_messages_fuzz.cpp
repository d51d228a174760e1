// One rtnetlink datagram, read twice with the link states kept: nothing may
// crash, read past the datagram or grow the states past their bound.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.hpp"
#include "platform/linux/RouteMessages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    // A copy of exactly the datagram's size, so that a read past it is caught.
    std::vector<std::uint8_t> datagram(data, data + size);
    LinkStates links;
    routeMessagesSayNetworkMayBeBack(datagram.data(), datagram.size(), links);
    routeMessagesSayNetworkMayBeBack(datagram.data(), datagram.size(), links);
    FUZZ_CHECK(links.running.size() <= LinkStates::kMaxLinks);
    return 0;
}
