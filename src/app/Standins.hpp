#pragma once

#include "app/AppServices.hpp"

namespace velmora {

// Stand-in for the remote connection while the application runs without it.
class DisconnectedRemoteHost final : public RemoteHost {
public:
    void startIfReady() override {}
    void stop() override {}
    void signOut(std::function<void(bool)> completion) override { completion(false); }
    nlohmann::json statusValue() const override { return {{"state", "offline"}, {"detail", ""}}; }
};

}  // namespace velmora
