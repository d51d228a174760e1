#pragma once

#include <optional>
#include <string>

namespace velmora {

// The desktop window that hosts the web application, as the application
// drives it. Called on the main thread.
class ZovovudWindow {
public:
    virtual ~ZovovudWindow() = default;
    virtual void showWindow() = 0;
    virtual void startSession() = 0;
    virtual void publishStatus() = 0;
    virtual void openChatGPTOnboarding(const std::string& url) = 0;
    // The application's own sign-in link for a URL it was asked to open, if it is one.
    virtual std::optional<std::string> onboardingURL(const std::string& url) = 0;
};

}  // namespace velmora
