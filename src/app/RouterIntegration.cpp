#include "app/RouterIntegration.hpp"

#include "platform/Constants.hpp"

namespace velmora {

ClaudeZovovudRouterFacilities claudeRouterFacilities(Platform& platform) {
    return {accessPassFacilities(platform), platform.applications, platform.clock};
}

RouterIntegration::RouterIntegration(Platform& platform, ClaudeZovovudRouter& router)
    : platform_(platform), router_(router) {}

ClaudeZovovudState RouterIntegration::state() { return router_.state(); }

bool RouterIntegration::applicationFound() { return router_.applicationURL().has_value(); }

void RouterIntegration::turnOn() { router_.turnOn(); }

void RouterIntegration::turnOff() { router_.turnOff(); }

void RouterIntegration::restart(bool force, bool reopen) { router_.restart(platform_.dispatch.main(), force, reopen); }

void RouterIntegration::openDownloadPage() { platform_.applications.openURL(constants::kClaudeDownloadPageURL); }

}  // namespace velmora
