#include "platform/linux/RouteMessages.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace velmora {
namespace {

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Copies a fixed header out of a message body (no alignment assumed); false when it does not fit.
template <typename Header>
bool readHeader(const std::uint8_t* body, std::size_t size, Header& header) {
    if (size < sizeof(Header)) return false;
    std::memcpy(&header, body, sizeof(Header));
    return true;
}

// Calls `visit(type, payload, length)` for each well-formed attribute after a header.
template <typename Visit>
void forEachAttribute(const std::uint8_t* data, std::size_t size, Visit visit) {
    std::size_t offset = 0;
    while (offset + sizeof(rtattr) <= size) {
        rtattr attribute;
        std::memcpy(&attribute, data + offset, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) return;
        visit(attribute.rta_type, data + offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr));
        offset += align4(attribute.rta_len);
    }
}

bool linkMessage(std::uint16_t type, bool answer, const std::uint8_t* body, std::size_t size, LinkStates& links) {
    ifinfomsg info;
    if (!readHeader(body, size, info)) return false;
    if (type == RTM_DELLINK) {
        links.running.erase(info.ifi_index);
        return false;
    }
    bool running = (info.ifi_flags & IFF_UP) && (info.ifi_flags & IFF_RUNNING);
    auto known = links.running.find(info.ifi_index);
    bool wasRunning = known != links.running.end() && known->second;
    if (known != links.running.end()) {
        known->second = running;
    } else if (links.running.size() < LinkStates::kMaxLinks) {
        links.running.emplace(info.ifi_index, running);
    }
    return !answer && running && !wasRunning;
}

bool addressMessage(const std::uint8_t* body, std::size_t size) {
    ifaddrmsg address;
    if (!readHeader(body, size, address)) return false;
    if (address.ifa_scope != RT_SCOPE_UNIVERSE) return false;
    std::uint32_t flags = address.ifa_flags;
    std::size_t header = align4(sizeof(ifaddrmsg));
    if (header < size) {
        forEachAttribute(body + header, size - header, [&](unsigned short type, const std::uint8_t* value, std::size_t length) {
            if (type == IFA_FLAGS && length >= sizeof(std::uint32_t)) std::memcpy(&flags, value, sizeof flags);
        });
    }
    return (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
}

bool routeMessage(const std::uint8_t* body, std::size_t size) {
    rtmsg route;
    if (!readHeader(body, size, route)) return false;
    if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return false;
    std::uint32_t table = route.rtm_table;
    std::size_t header = align4(sizeof(rtmsg));
    if (header < size) {
        forEachAttribute(body + header, size - header, [&](unsigned short type, const std::uint8_t* value, std::size_t length) {
            if (type == RTA_TABLE && length >= sizeof(std::uint32_t)) std::memcpy(&table, value, sizeof table);
        });
    }
    return table != RT_TABLE_LOCAL;
}

}  // namespace

bool routeMessagesSayNetworkMayBeBack(const std::uint8_t* data, std::size_t size, LinkStates& links) {
    bool mayBeBack = false;
    std::size_t offset = 0;
    while (data && offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) break;
        const std::uint8_t* body = data + offset + align4(sizeof(nlmsghdr));
        std::size_t bodySize = header.nlmsg_len >= align4(sizeof(nlmsghdr)) ? header.nlmsg_len - align4(sizeof(nlmsghdr)) : 0;
        bool answer = header.nlmsg_seq != 0;
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            mayBeBack |= linkMessage(header.nlmsg_type, answer, body, bodySize, links);
            break;
        case RTM_NEWADDR:
            mayBeBack |= !answer && addressMessage(body, bodySize);
            break;
        case RTM_NEWROUTE:
            mayBeBack |= !answer && routeMessage(body, bodySize);
            break;
        default:
            break;
        }
        offset += align4(header.nlmsg_len);
    }
    return mayBeBack;
}

}  // namespace velmora
