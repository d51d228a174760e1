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
    // Called when the application quits: waits for the runtime to end so its
    // record is removed before the process does.
    void stop() override { coordinator_->stop(true); }
    void signOut(std::function<void(bool)> completion) override {
        coordinator_->signOut([completion](const std::optional<Error>& error) { completion(!error); });
    }
    nlohmann::json statusValue() const override { return coordinator_->statusValue(); }

private:
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator_;
};

}  // namespace velmora
