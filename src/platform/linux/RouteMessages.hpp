#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace velmora {

// What the rtnetlink watcher remembers between datagrams: whether each link
// was up and running, so that only a link coming up counts.
struct LinkStates {
    // A flood of made-up links never grows it past this.
    static constexpr std::size_t kMaxLinks = 1024;
    std::map<int, bool> running;
};

// Reads one rtnetlink datagram (any bytes: it comes from outside) and returns
// whether it says the network may be back: a link came up and is running, a
// default route appeared, or a global address that is no longer tentative.
// Messages that answer our own dump request (a sequence number other than 0)
// only record link states.
bool routeMessagesSayNetworkMayBeBack(const std::uint8_t* data, std::size_t size, LinkStates& links);

}  // namespace velmora
