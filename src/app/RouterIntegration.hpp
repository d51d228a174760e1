#pragma once

#include "app/AppServices.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The Claude Zovovud router as the application delegate drives it.
class RouterIntegration final : public ClaudeIntegration {
public:
    RouterIntegration(Platform& platform, ClaudeZovovudRouter& router);

    ClaudeZovovudState state() override;
    bool applicationFound() override;
    void turnOn() override;
    void turnOff() override;
    // On the main queue it starts the sequence and returns; elsewhere it blocks until the end.
    void restart(bool force, bool reopen) override;
    void openDownloadPage() override;

private:
    Platform& platform_;
    ClaudeZovovudRouter& router_;
};

// The router over the platform's facilities, with the system's managed-preferences folder.
ClaudeZovovudRouterFacilities claudeRouterFacilities(Platform& platform);

}  // namespace velmora
