#include "app/LoginItem.hpp"

#include "platform/Error.hpp"

namespace velmora {

LoginItem::LoginItem(FileSystem& files, const Environment& environment, std::string executablePath)
    : files_(files), environment_(environment), executablePath_(std::move(executablePath)) {}

std::string LoginItem::entryPath() const {
    auto configHome = environment_.get("XDG_CONFIG_HOME");
    std::string base = configHome && configHome->starts_with('/') ? *configHome
                                                                    : environment_.homeDirectory() + "/.config";
    return base + "/autostart/velmora-zovovud.desktop";
}

bool LoginItem::isEnabled() const { return files_.exists(entryPath()) && !files_.isDirectory(entryPath()); }

std::string LoginItem::entry() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora Zovovud\n"
           "Exec=" + desktopExecArgument(executablePath_) + "\n"
           "Icon=velmora-zovovud\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void LoginItem::registerItem() {
    try {
        files_.writeFileAtomically(entryPath(), entry(), 0644, 0700);
    } catch (const Error& error) {
        throw Error("VelmoraLoginItem", 1, error.message);
    }
}

void LoginItem::unregisterItem() {
    if (!files_.removeFile(entryPath())) {
        throw Error("VelmoraLoginItem", 1, "The login item at " + entryPath() + " could not be removed.");
    }
}

std::string desktopExecArgument(const std::string& path) {
    // Inside the quotes of an Exec argument, ", `, $ and \ take a backslash;
    // the key's string value then escapes each backslash once more, and a
    // literal percent sign is doubled.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace velmora
