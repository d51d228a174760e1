#pragma once

#include <string>

#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"

namespace velmora {

// Open at Login: an XDG autostart entry, "velmora-zovovud.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset or relative),
// that starts the given executable. Written and removed in one step each.
class LoginItem {
public:
    LoginItem(FileSystem& files, const Environment& environment, std::string executablePath);

    std::string entryPath() const;
    bool isEnabled() const;
    // Both throw Error (domain "VelmoraLoginItem") with the reason.
    void registerItem();
    void unregisterItem();

    // The entry's content.
    std::string entry() const;

private:
    FileSystem& files_;
    const Environment& environment_;
    std::string executablePath_;
};

// A path as one argument of a desktop entry's Exec key.
std::string desktopExecArgument(const std::string& path);

}  // namespace velmora
