#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
    // Whether the session starts it: the entry is there and not turned off.
    bool isEnabled() const;
    // Both throw Error (domain "VelmoraLoginItem") with the reason.
    void registerItem();
    void unregisterItem();

    // The entry's content.
    std::string entry() const;

private:
    // An entry larger than this is not one of ours, nor one a desktop wrote.
    static constexpr std::size_t kLargestEntry = 64 * 1024;
    FileSystem& files_;
    const Environment& environment_;
    std::string executablePath_;
};

// Whether an autostart entry's text leaves it on (neither Hidden=true nor
// X-GNOME-Autostart-enabled=false in its [Desktop Entry] group).
bool autostartEntryIsActive(std::string_view entry);

// A path as one argument of a desktop entry's Exec key.
std::string desktopExecArgument(const std::string& path);

}  // namespace velmora
