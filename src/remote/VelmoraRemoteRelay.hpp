#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "platform/Platform.hpp"
#include "remote/BarRemoteStatus.hpp"
#include "remote/VelmoraRemoteIdentity.hpp"

namespace velmora {

class TextWebSocket;
class VelmoraCodexRemoteControl;

// Connects this computer to the service's relay: registers the device, takes
// a ticket, holds the relay WebSocket, answers device requests through the
// dispatcher and forwards every other frame to the local runtime's gateway,
// one local connection per channel. Reconnects with back-off. All its state
// lives on its serial queue "app.velmora.bar.remote-relay".
class VelmoraRemoteRelay : public std::enable_shared_from_this<VelmoraRemoteRelay> {
public:
    using StatusHandler = std::function<void(const BarRemoteStatus&)>;

    // Bounds on what one relay connection may make this computer hold.
    // A relay message is a frame whose payload is JSON text escaped once more;
    // the largest device request, a 64,000-character prompt, stays under 1 MB
    // even when every character is escaped twice (7 bytes) or is a long emoji
    // sequence, and the rest leaves room for traffic to the local runtime.
    // Beast cannot skip a larger message: the connection closes with 1009.
    static constexpr std::size_t kMaxRelayMessageBytes = 4 * 1024 * 1024;
    // Replies waiting for the relay connection to open or for a slow peer:
    // a few of the largest chat replies (2,000,000 bytes of text, about 4 MB
    // once escaped in the payload and again in the frame). More ends the
    // connection, which reconnects.
    static constexpr std::size_t kMaxRelayOutgoingBytes = 16 * 1024 * 1024;
    // What the local runtime sends back travels in a relay frame, so it obeys the same bound.
    static constexpr std::size_t kMaxLocalMessageBytes = kMaxRelayMessageBytes;
    // Text for a channel whose local connection has not opened yet: the payload
    // of one largest frame; more drops the channel.
    static constexpr std::size_t kMaxPendingBytesPerChannel = kMaxRelayMessageBytes;
    // Each local connection holds two threads and about four descriptors; a
    // member's phone, web app and voice requests use a few channels at once.
    // A new channel past this closes the one least recently used.
    static constexpr std::size_t kMaxLocalChannels = 16;
    // glibc keeps in its arenas what large frames freed; a while after one
    // this large the relay hands free memory back to the system.
    static constexpr std::size_t kLargeFrameBytes = 1024 * 1024;
    static constexpr double kReleaseMemoryDelay = 5;
    // A network event comes in a burst (the link, then its addresses and
    // routes): the early try waits this long for the rest, once per burst.
    static constexpr double kNetworkEventSettleDelay = 0.25;
    static constexpr const char* kSleepMessage = "This computer is going to sleep.";

    struct Settings {
        std::string accessToken;
        std::string apiBaseURL;  // the service base URL followed by "/api"
        std::string appVersion;
        std::string deviceName;
        VelmoraRemoteIdentity identity;
        std::string localGatewayURL;
        StatusHandler onStatus;  // called on the relay's queue
        // The extra wait added to each reconnect delay; 0 to 3 seconds at random by default.
        std::function<double()> jitter;
    };

    static std::shared_ptr<VelmoraRemoteRelay> create(Platform& platform, Settings settings,
                                                      std::shared_ptr<VelmoraCodexRemoteControl> codexControl);
    ~VelmoraRemoteRelay();

    void start();
    // Stops the chat engines, then the relay and every local connection, and
    // returns once none of their callbacks can run any more; the close
    // handshakes finish in the background. The relay cannot start again.
    void stop();

    // The network may be back: a relay waiting out its back-off, or still
    // trying over the network as it was before (packets that went nowhere
    // may take the request's whole time-out to fail), tries again shortly,
    // once per burst of events. One that is online is left alone, and so is
    // one the service refused (401, 402, 403). A failed early try resumes the
    // back-off where it was.
    void networkMayBeBack();
    // Closes the relay connection normally and waits for `didWake`, trying
    // nothing meanwhile.
    void willSleep();
    // A connection from before the sleep cannot be trusted: it is closed
    // and a new one is made shortly, whatever the back-off said; a refusal
    // by the service (401, 402, 403) is still waited out.
    void didWake();

    // For tests: what the queue holds, read on the queue.
    int reconnectAttempts();
    std::size_t localConnectionCount();

private:
    VelmoraRemoteRelay(Platform& platform, Settings settings, std::shared_ptr<VelmoraCodexRemoteControl> codexControl);

    using PostCompletion = std::function<void(std::optional<nlohmann::json> reply, std::optional<Error> error)>;

    void connect();
    void openRelay(const nlohmann::json& reply);
    void receiveRelay(const std::string& text);
    bool handleDeviceCommand(const std::string& payload, const std::string& channel);
    void sendRelay(const std::string& channel, const std::string& payload);
    void fail(const std::string& message, std::optional<int> statusCode);
    // `early`: a network event asked for it, so the rest of the burst leaves
    // it alone; `earlyAttempt`: the attempt it makes is left alone too.
    void scheduleReconnect(double delay, bool early, bool earlyAttempt);
    void cancelReconnect();
    void closeRelay(const std::string& reason);
    void closeLocals();
    std::shared_ptr<TextWebSocket> openLocal(const std::string& channel);
    void dropLeastRecentLocal();
    void releaseMemorySoon();
    void post(const std::string& path, nlohmann::json body, PostCompletion completion);
    void report(const BarRemoteStatus& status);

    Platform& platform_;
    Settings settings_;
    std::shared_ptr<VelmoraCodexRemoteControl> codexControl_;
    std::shared_ptr<TextWebSocket> relay_;
    struct Local {
        std::shared_ptr<TextWebSocket> socket;
        std::uint64_t lastUse = 0;
    };
    std::map<std::string, Local> locals_;
    std::uint64_t localUses_ = 0;
    std::shared_ptr<std::atomic<bool>> releasePending_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<WorkItem> reconnectWorkItem_;
    int reconnectAttempts_ = 0;
    // The pending reconnect, or the attempt under way, is the early one a
    // network event asked for.
    bool reconnectIsEarly_ = false;
    bool attemptIsEarly_ = false;
    // The relay connection is open.
    bool online_ = false;
    // The last failure was the service refusing this computer, which is not
    // asked again before `refusedUntil_` (a sleep meanwhile included).
    bool refused_ = false;
    std::chrono::steady_clock::time_point refusedUntil_;
    // Between `willSleep` and `didWake`.
    bool sleeping_ = false;
    // Counts connection attempts (and sleeps and wakes), so that a service
    // reply to an abandoned attempt changes nothing.
    std::uint64_t attempt_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    std::shared_ptr<Queue> queue_;
};

}  // namespace velmora
