#pragma once

#include <string>
#include <vector>

#include "app/AppServices.hpp"

namespace velmora {

// What choosing a menu item or a settings control asks the application to do.
enum class MenuAction {
    none,
    openChatGPT,
    toggleCodex,
    openClaude,
    toggleClaude,
    openZovovud,
    settings,
    quit,
    loginItem,
    update,
    workspaceSettings,
    // Ends every task from the phone running now, as quitting would.
    stopTasks,
};

// One plain menu item as a tray host shows it. Menus exported over DBusMenu
// carry no custom views and no tool tips, so an integration row becomes a few
// such items (see `trayMenuItems`).
struct MenuItemDescription {
    enum class Kind { action, status, toggle, separator };
    Kind kind = Kind::action;
    std::string title;
    bool visible = true;
    bool sensitive = true;
    bool active = false;       // a toggle's on/off
    std::string accelerator;   // GTK accelerator syntax ("<Control>q"), empty for none
    MenuAction action = MenuAction::none;
    std::string icon;          // a desktop entry whose icon the item shows; empty for none
    std::string fallbackIcon;  // the icon name shown when the entry gives none

    bool operator==(const MenuItemDescription&) const = default;
};

// One integration row of the menu, as its state shows it.
struct IntegrationRowView {
    bool switchOn = false;
    bool switchEnabled = false;
    std::string toolTip;        // empty for none
    bool rowActionEnabled = false;
    bool iconLit = false;
    std::string statusLine;

    bool operator==(const IntegrationRowView&) const = default;
};

// `previousSwitchOn` is what the switch showed before: states that leave the
// switch unchanged keep it.
IntegrationRowView codexRowView(const VelmoraState& state, bool previousSwitchOn);
IntegrationRowView claudeRowView(const ClaudeZovovudState& state, bool previousSwitchOn);

// The integrations' installed desktop entries, whose icons the rows show
// (empty when not installed: the rows show "codex-template" and
// "claude-code-template" instead).
struct RowIcons {
    std::string chatGPT;
    std::string claude;
};

// The switches' on/off as last drawn, carried from one render to the next.
struct SwitchMemory {
    bool codexOn = false;
    bool claudeOn = false;
};

// "Running a task from your phone…", or with the count of several; empty for none.
std::string runningTasksLine(std::size_t count);

// The whole menu for the state, always the same items in the same order (an
// item a state does not use is present and invisible), so a view can build it
// once and update it in place. Updates `switches`.
std::vector<MenuItemDescription> trayMenuItems(const ShellModel& model, const RowIcons& icons, SwitchMemory& switches);

// "Restart to update to X…", "Update to X…" or "Check for Updates…".
std::string updateTitle(const ShellModel& model);

}  // namespace velmora
