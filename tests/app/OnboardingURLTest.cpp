#include <gtest/gtest.h>

#include "app/OnboardingURL.hpp"

namespace velmora {
namespace {

TEST(OnboardingURL, MapsTheProgramsOwnSignInLinksOnly) {
    const std::string base = "https://service.test";
    const struct {
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {"velmora://chatgpt?code=0123456789ABCDEF", "https://service.test/chatgpt?code=0123456789ABCDEF"},
        {"velmora-desktop://claude", "https://service.test/claude"},
        {"velmora-desktop://claude/", "https://service.test/claude"},
        {"velmora://chatgpt?code", "https://service.test/chatgpt"},
        {"velmora://chatgpt?code=", "https://service.test/chatgpt"},
        {"velmora://chatgpt?code=0123456789abcdef", std::nullopt},
        {"velmora://chatgpt?code=0123456789ABCDE", std::nullopt},
        {"velmora://chatgpt?code=0123456789ABCDEF&x=1", std::nullopt},
        {"velmora://chatgpt?other=1", std::nullopt},
        {"velmora://chatgpt:8080", std::nullopt},
        {"velmora://me@chatgpt", std::nullopt},
        {"velmora://chatgpt/other", std::nullopt},
        {"velmora://gemini", std::nullopt},
        {"https://chatgpt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(onboardingURL(c.url, base), c.expected) << c.url;
}

}  // namespace
}  // namespace velmora
