#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/DesktopView.hpp"
#include "platform/Environment.hpp"

namespace velmora {

// Whether the normal mode shows the desktop shell: a display is named
// (DISPLAY or WAYLAND_DISPLAY) and "--headless" is not among the arguments.
bool wantsDesktopShell(const Environment& environment, const std::vector<std::string>& arguments);

// Where the desktop module may be, in order: beside the executable (the build
// tree), then in lib/velmora-zovovud/ next to the executable's bin/.
std::vector<std::string> desktopModuleCandidates(const std::string& executablePath);

// The source tree's icon folder when the executable runs from the build tree; empty otherwise.
std::string buildTreeIconFolder(const std::string& executablePath);

// Loads the desktop module (never unloaded: the toolkit cannot be) and makes
// its view. Throws Error (domain "VelmoraDesktop") when no candidate loads or
// no display can be opened.
std::unique_ptr<DesktopView> loadDesktopView(const std::string& executablePath, DesktopViewEvents& events);

}  // namespace velmora
