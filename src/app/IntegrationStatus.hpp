#pragma once

#include <nlohmann/json.hpp>

#include "app/VelmoraState.hpp"
#include "integrations/ClaudeZovovudState.hpp"

namespace velmora {

// The window's view of the Codex integration: "installed", "enabled",
// "busy", "state", "detail". `wrapperInstalled` is probed by the caller at the
// moment of the call.
nlohmann::json codexStatusValue(const VelmoraState& state, bool wrapperInstalled);

// The window's view of the Claude Zovovud integration; `applicationFound`
// tells whether the router located Claude Zovovud.
nlohmann::json claudeStatusValue(const ClaudeZovovudState& state, bool applicationFound);

}  // namespace velmora
