#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/VelmoraChatGPTSubscription.hpp"
#include "device/CodexIntelligenceControl.hpp"
#include "device/DeviceRequest.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Owns the "device.*" requests that reach this computer over the relay: picks
// the queue, runs the engine that answers, and reports one result or error.
// Methods it does not own are refused at once, so the relay forwards them to
// the local runtime. The Claude subscription, Tavik and task methods are not
// owned yet.
class VelmoraCodexRemoteControl {
public:
    explicit VelmoraCodexRemoteControl(Platform& platform,
                                       VelmoraChatGPTSubscription::ExecutableLookup codexExecutable = {});
    ~VelmoraCodexRemoteControl();

    // Called on the relay's queue; returns at once. True when the method is
    // owned and queued: `completion` then runs exactly once, on the queue that
    // ran the work. False, without calling `completion`, otherwise.
    bool handle(const std::string& method, const nlohmann::json& params, DeviceCompletion completion);

    // Stops the chat engines.
    void stop();

    nlohmann::json status() { return intelligence_->status(); }
    nlohmann::json switchIntelligence(const nlohmann::json& params) { return intelligence_->switchIntelligence(params); }

    VelmoraChatGPTSubscription& subscription() { return *subscription_; }
    CodexIntelligenceControl& intelligence() { return *intelligence_; }

private:
    Platform& platform_;
    std::shared_ptr<VelmoraChatGPTSubscription> subscription_;
    std::shared_ptr<CodexIntelligenceControl> intelligence_;
};

}  // namespace velmora
