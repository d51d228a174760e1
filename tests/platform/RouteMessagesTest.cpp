#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/RouteMessages.hpp"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void append(Bytes& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
    bytes.resize((bytes.size() + 3) & ~std::size_t(3), 0);
}

void appendU32Attribute(Bytes& bytes, unsigned short type, std::uint32_t value) {
    rtattr attribute{static_cast<unsigned short>(sizeof(rtattr) + sizeof value), type};
    append(bytes, attribute);
    append(bytes, value);
}

// One rtnetlink message: its header, then `body`.
Bytes message(std::uint16_t type, const Bytes& body, std::uint32_t sequence = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    Bytes bytes;
    append(bytes, header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes link(int index, unsigned flags, std::uint16_t type = RTM_NEWLINK, std::uint32_t sequence = 0) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    Bytes body;
    append(body, info);
    return message(type, body, sequence);
}

Bytes address(unsigned char scope, std::optional<std::uint32_t> extendedFlags = std::nullopt, unsigned char flags = 0) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET6;
    info.ifa_scope = scope;
    info.ifa_flags = flags;
    Bytes body;
    append(body, info);
    if (extendedFlags) appendU32Attribute(body, IFA_FLAGS, *extendedFlags);
    return message(RTM_NEWADDR, body);
}

Bytes route(unsigned char destinationLength, unsigned char type, unsigned char table, std::optional<std::uint32_t> tableAttribute = std::nullopt) {
    rtmsg info{};
    info.rtm_family = AF_INET;
    info.rtm_dst_len = destinationLength;
    info.rtm_type = type;
    info.rtm_table = table;
    Bytes body;
    append(body, info);
    if (tableAttribute) appendU32Attribute(body, RTA_TABLE, *tableAttribute);
    return message(RTM_NEWROUTE, body);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

bool says(const Bytes& datagram, LinkStates& links) {
    return routeMessagesSayNetworkMayBeBack(datagram.data(), datagram.size(), links);
}

constexpr unsigned kRunning = IFF_UP | IFF_RUNNING;

TEST(RouteMessages, ReportsWhatMayBringTheNetworkBack) {
    struct Case {
        const char* what;
        Bytes datagram;
        bool mayBeBack;
    };
    Bytes truncated = link(2, kRunning);
    truncated.resize(truncated.size() - 4);
    Bytes overlong = link(2, kRunning);
    overlong[0] = 0xff;  // a length past the datagram's end
    const Case cases[] = {
        {"a link comes up", link(2, kRunning), true},
        {"a link up but not running", link(2, IFF_UP), false},
        {"a default route in the main table", route(0, RTN_UNICAST, RT_TABLE_MAIN), true},
        {"a default route in a table named by attribute", route(0, RTN_UNICAST, RT_TABLE_COMPAT, 51820u), true},
        {"a default route in the local table", route(0, RTN_UNICAST, RT_TABLE_UNSPEC, RT_TABLE_LOCAL), false},
        {"a route to a subnet", route(24, RTN_UNICAST, RT_TABLE_MAIN), false},
        {"an unreachable default", route(0, RTN_UNREACHABLE, RT_TABLE_MAIN), false},
        {"a global address", address(RT_SCOPE_UNIVERSE), true},
        {"a link-local address", address(RT_SCOPE_LINK), false},
        {"a tentative global address", address(RT_SCOPE_UNIVERSE, std::nullopt, IFA_F_TENTATIVE), false},
        {"tentative in the extended flags", address(RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE), false},
        {"the second of two messages", joined({link(3, IFF_UP), address(RT_SCOPE_UNIVERSE)}), true},
        {"a message cut short", truncated, false},
        {"a length past the end", overlong, false},
        {"a header alone", message(RTM_NEWROUTE, {}), false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        LinkStates links;
        EXPECT_EQ(says(c.datagram, links), c.mayBeBack) << c.what;
    }
}

TEST(RouteMessages, OnlyALinkComingUpCounts) {
    LinkStates links;
    // The answer to the dump at start records what runs, and reports nothing.
    EXPECT_FALSE(says(joined({link(1, kRunning, RTM_NEWLINK, 1), link(2, IFF_UP, RTM_NEWLINK, 1)}), links));
    EXPECT_FALSE(says(link(1, kRunning), links)) << "running all along";
    EXPECT_TRUE(says(link(2, kRunning), links)) << "came up";
    EXPECT_FALSE(says(link(2, kRunning), links));
    EXPECT_FALSE(says(link(2, IFF_UP), links));
    EXPECT_TRUE(says(link(2, kRunning), links)) << "came up again";
    EXPECT_FALSE(says(link(2, 0, RTM_DELLINK), links));
    EXPECT_EQ(links.running.count(2), 0u);

    // Made-up links never grow the table past its bound.
    for (int index = 100; index < 100 + static_cast<int>(LinkStates::kMaxLinks) + 50; ++index) says(link(index, 0), links);
    EXPECT_LE(links.running.size(), LinkStates::kMaxLinks);
}

}  // namespace
}  // namespace velmora
