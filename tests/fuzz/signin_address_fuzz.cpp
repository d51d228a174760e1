// The two sign-in address checks on outside text: a deep link handed to the
// program and the authorization address Codex returns. Nothing may crash; a
// deep link maps only to the service's "chatgpt" or "claude" page with at
// most a 16-digit upper-case hexadecimal code, and an accepted authorization
// address is the text itself, https on one of OpenAI's sign-in hosts.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "chat/VelmoraChatGPTOnboarding.hpp"
#include "platform/WebURL.hpp"

using velmora::VelmoraChatGPTOnboarding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::string base = "https://service.test";
    if (auto page = VelmoraChatGPTOnboarding::onboardingURL(text, base)) {
        std::string rest = page->substr(std::min(page->size(), base.size()));
        FUZZ_CHECK(page->starts_with(base + "/"));
        bool plain = rest == "/chatgpt" || rest == "/claude";
        bool coded = (rest.starts_with("/chatgpt?code=") && rest.size() == 14 + 16) ||
                     (rest.starts_with("/claude?code=") && rest.size() == 13 + 16);
        FUZZ_CHECK(plain || coded);
        if (coded) {
            std::string code = rest.substr(rest.size() - 16);
            FUZZ_CHECK(std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
        }
    }
    if (auto accepted = VelmoraChatGPTOnboarding::authorizationURL(text)) {
        FUZZ_CHECK(*accepted == text);
        auto url = velmora::parseWebURL(text);
        FUZZ_CHECK(url && url->scheme == "https" && !url->user && !url->password && !url->port);
        FUZZ_CHECK(url->host == "auth.openai.com" || url->host == "auth0.openai.com");
    }
    return 0;
}
