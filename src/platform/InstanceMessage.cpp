#include "platform/InstanceChannel.hpp"

namespace velmora {
namespace {

constexpr std::string_view kHeader = "velmora-instance 1\n";

}  // namespace

bool isOwnURL(const std::string& url) {
    if (url.empty() || url.size() > kMaxInstanceURLBytes) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return url.starts_with("velmora:") || url.starts_with("velmora-desktop:");
}

std::string encodeInstanceRequest(const InstanceRequest& request) {
    std::string message(kHeader);
    for (const auto& url : request.urls) message += url + "\n";
    return message;
}

std::optional<InstanceRequest> parseInstanceRequest(const std::string& message) {
    if (message.size() > kMaxInstanceRequestBytes || !message.starts_with(kHeader) || !message.ends_with('\n')) {
        return std::nullopt;
    }
    InstanceRequest request;
    for (std::size_t start = kHeader.size(); start < message.size();) {
        std::size_t end = message.find('\n', start);
        std::string url = message.substr(start, end - start);
        if (!isOwnURL(url) || request.urls.size() == kMaxInstanceURLs) return std::nullopt;
        request.urls.push_back(std::move(url));
        start = end + 1;
    }
    return request;
}

}  // namespace velmora
