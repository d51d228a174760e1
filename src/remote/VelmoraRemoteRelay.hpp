#pragma once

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
    // returns once they are quiet. The relay cannot start again.
    void stop();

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
    void closeLocals();
    void post(const std::string& path, nlohmann::json body, PostCompletion completion);
    void report(const BarRemoteStatus& status);

    Platform& platform_;
    Settings settings_;
    std::shared_ptr<VelmoraCodexRemoteControl> codexControl_;
    std::shared_ptr<TextWebSocket> relay_;
    std::map<std::string, std::shared_ptr<TextWebSocket>> locals_;
    std::shared_ptr<WorkItem> reconnectWorkItem_;
    int reconnectAttempts_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    std::shared_ptr<Queue> queue_;
};

}  // namespace velmora
