#pragma once

#include <memory>

#include "app/AppServices.hpp"
#include "remote/VelmoraRemoteCoordinator.hpp"

namespace velmora {

// The remote coordinator as the application delegate drives it.
class CoordinatorRemoteHost final : public RemoteHost {
public:
    explicit CoordinatorRemoteHost(std::shared_ptr<VelmoraRemoteCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    void startIfReady() override { coordinator_->startIfReady(); }
    // Called when the application quits, inside the main loop: stops without
    // waiting. The runtime's end is waited for once the loop has returned
    // (VelmoraRemoteCoordinator::waitForRuntime).
    void stop() override { coordinator_->stop(); }
    void signOut(std::function<void(bool)> completion) override {
        coordinator_->signOut([completion](const std::optional<Error>& error) { completion(!error); });
    }
    nlohmann::json statusValue() const override { return coordinator_->statusValue(); }

private:
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator_;
};

}  // namespace velmora
