#include "app/OnboardingURL.hpp"

#include "chat/VelmoraChatGPTOnboarding.hpp"

namespace velmora {

std::optional<std::string> onboardingURL(const std::string& url, const std::string& serviceBaseURL) {
    return VelmoraChatGPTOnboarding::onboardingURL(url, serviceBaseURL);
}

}  // namespace velmora
