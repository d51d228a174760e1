#pragma once

#include <optional>
#include <string>

namespace velmora {

// The service page that continues a sign-in begun elsewhere, for the
// program's own deep link: "velmora" or "velmora-desktop", host "chatgpt" or
// "claude", no user, password or port, path empty or "/", at most one query
// item, named "code", whose non-empty value is 16 upper-case hexadecimal
// digits. The page is `serviceBaseURL` + "/" + host, plus "?code=" + code
// when a code was given. Anything else yields nothing.
std::optional<std::string> onboardingURL(const std::string& url, const std::string& serviceBaseURL);

}  // namespace velmora
