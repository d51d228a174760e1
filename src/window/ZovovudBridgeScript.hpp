#pragma once

#include <string>

namespace velmora {

// The placeholder the script carries where the application's version goes.
inline constexpr const char* kZovovudVersionPlaceholder = "__VELMORA_ZOVOVUD_VERSION__";

// The script injected at every document start of the main frame: it gives
// the page the frozen `window.VelmoraZovovud` bridge, whose methods post
// {id, action, payload} to the "velmoraZovovud" handler and return promises
// settled by `window.__velmoraZovovudResolve`, and the protected, frozen
// `window.__VELMORA_NATIVE_SHELL__` = {platform: "macos", version}.
// `version` is written into the script as a string literal.
std::string zovovudBridgeScript(const std::string& version);

}  // namespace velmora
