#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// What a second launch asks of the running copy of the program: open the
// links it was started with, or, with none, show itself again.
struct InstanceRequest {
    std::vector<std::string> urls;
    bool operator==(const InstanceRequest&) const = default;
};

// Limits on one request; anything beyond them is refused whole.
inline constexpr std::size_t kMaxInstanceRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxInstanceURLs = 32;
inline constexpr std::size_t kMaxInstanceURLBytes = 8 * 1024;

// "velmora-instance 1\n" followed by one line per link. Links are printable
// ASCII without spaces, with the scheme "velmora" or "velmora-desktop".
std::string encodeInstanceRequest(const InstanceRequest& request);
// Untrusted input: nothing unless the whole message is well formed and within the limits.
std::optional<InstanceRequest> parseInstanceRequest(const std::string& message);
// Whether the program takes a link with this scheme.
bool isOwnURL(const std::string& url);

// Listens on a Unix socket for the requests of later launches. Only
// processes of the same user are heard; each connection is read with a
// time-out and a size limit, then answered "ok" or "error". Stops, and
// removes the socket, when destroyed.
class InstanceListener {
public:
    virtual ~InstanceListener() = default;
};

// Listens at `path`, replacing a socket left there: call only while holding
// the instance lock. `handler` runs on the listener's own thread. Every
// descriptor is closed on exec. Throws Error.
std::unique_ptr<InstanceListener> listenForInstanceRequests(const std::string& path,
                                                            std::function<void(InstanceRequest)> handler);

// Hands `request` to the copy listening at `path`, trying until it answers
// or `timeoutSeconds` pass (it may still be starting). True once it said "ok".
bool sendInstanceRequest(const std::string& path, const InstanceRequest& request, double timeoutSeconds);

}  // namespace velmora
