// A proxy address, a NO_PROXY list and a proxy's CONNECT reply, as they come
// from the member's environment, the desktop's settings and the network:
// nothing may crash, and what is parsed must read back as itself.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/ProxySettings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    std::string text(reinterpret_cast<const char*>(data), size);
    // The first line names a proxy (and a host for NO_PROXY), the rest is the list and the reply.
    auto newline = text.find('\n');
    std::string first = text.substr(0, newline);
    std::string rest = newline == std::string::npos ? std::string() : text.substr(newline + 1);

    if (auto proxy = parseProxyAddress(first)) {
        FUZZ_CHECK(proxy->port > 0 && proxy->port < 65536 && !proxy->host.empty());
        // Percent-encoding may grow an address past what is read back.
        auto again = parseProxyAddress(proxy->url());
        FUZZ_CHECK(proxy->url().size() > 2048 || (again && again->host == proxy->host && again->port == proxy->port &&
                   again->user == proxy->user && again->password == proxy->password && again->scheme == proxy->scheme));
        FUZZ_CHECK(proxy->display().find('@') == std::string::npos);
        connectRequest(*proxy, "relay.example.com", 443);
        proxyRefusedText(*proxy, "relay.example.com:443", 407);
    }
    if (auto target = parseProxyTarget(first)) {
        FUZZ_CHECK(target->port > 0 && target->port < 65536 && !target->host.empty());
        noProxyMatches(target->host, rest);
        isLoopbackHost(target->host);
    }
    noProxyMatches(first, rest);
    if (auto reply = parseConnectReply(rest)) {
        FUZZ_CHECK(reply->length <= rest.size() && reply->status >= 0 && reply->status < 1000);
    } else {
        FUZZ_CHECK(rest.size() < kMaxConnectReplyBytes);
    }
    return 0;
}
