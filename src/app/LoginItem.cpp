#include "app/LoginItem.hpp"

#include <optional>
#include <string_view>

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

namespace {

// A key file's boolean as GLib reads it; anything else is no value.
std::optional<bool> keyFileBoolean(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

}  // namespace

bool autostartEntryIsActive(std::string_view entry) {
    // As the session starts it: an entry that the desktop's startup
    // applications tool turned off keeps its file but says Hidden=true or,
    // on GNOME, X-GNOME-Autostart-enabled=false in its main group.
    bool inMainGroup = false;
    while (!entry.empty()) {
        std::size_t end = entry.find('\n');
        std::string_view line = entry.substr(0, end);
        entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
        if (line.starts_with('[')) {
            inMainGroup = line.starts_with("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (key == "Hidden" && keyFileBoolean(value) == true) return false;
        if (key == "X-GNOME-Autostart-enabled" && keyFileBoolean(value) == false) return false;
    }
    return true;
}

bool LoginItem::isEnabled() const {
    if (files_.isDirectory(entryPath())) return false;
    auto entry = files_.readFile(entryPath());
    return entry && entry->size() <= kLargestEntry && autostartEntryIsActive(*entry);
}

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
