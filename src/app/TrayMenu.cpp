#include "app/TrayMenu.hpp"

namespace velmora {
namespace {

IntegrationRowView busy(bool previousSwitchOn, std::string statusLine) {
    return {previousSwitchOn, false, "", false, false, std::move(statusLine)};
}

IntegrationRowView settled(bool on, bool enabled, std::string statusLine) {
    return {on, enabled, "", on, on, std::move(statusLine)};
}

void appendRow(std::vector<MenuItemDescription>& items, const std::string& title, const IntegrationRowView& row,
               MenuAction open, MenuAction toggle, const std::string& entry, const char* fallbackIcon) {
    using K = MenuItemDescription::Kind;
    const std::string switchTitle = "Use Velmora models in " + title;
    // The row: the application's icon and title, opening it only while the integration is on.
    items.push_back({K::action, title, true, row.rowActionEnabled, false, "", open, entry, fallbackIcon});
    // The switch is a labelled menu entry here, so a status line that only
    // repeats its label is left out.
    items.push_back({K::status, row.statusLine, row.statusLine != switchTitle, false, false, "", MenuAction::none});
    // What a tool tip would show on the switch.
    items.push_back({K::status, row.toolTip, !row.toolTip.empty(), false, false, "", MenuAction::none});
    items.push_back({K::toggle, switchTitle, true, row.switchEnabled, row.switchOn, "", toggle});
}

}  // namespace

IntegrationRowView codexRowView(const VelmoraState& state, bool previousSwitchOn) {
    using K = VelmoraState::Kind;
    switch (state.kind) {
        case K::working: return busy(previousSwitchOn, state.text);
        case K::error: return {previousSwitchOn, true, state.text, false, false, "Try again"};
        case K::checking: return busy(previousSwitchOn, "Checking…");
        case K::installing: return busy(previousSwitchOn, "Setting up…");
        case K::notInstalled: return settled(false, true, "Use Velmora models in ChatGPT");
        case K::on: return settled(true, true, "Using Velmora models");
        case K::off: return settled(false, true, "Use Velmora models in ChatGPT");
    }
    return {};
}

IntegrationRowView claudeRowView(const ClaudeZovovudState& state, bool previousSwitchOn) {
    using K = ClaudeZovovudState::Kind;
    switch (state.kind) {
        case K::working: return busy(previousSwitchOn, state.text);
        case K::error: return {previousSwitchOn, true, state.text, false, false, "Try again"};
        case K::checking: return busy(previousSwitchOn, "Checking…");
        case K::notInstalled: return settled(false, true, "Not installed");
        case K::on: return settled(true, true, "Using Velmora models");
        case K::off: return settled(false, true, "Use Velmora models in Claude");
        case K::managed: return settled(false, false, "Managed by your organisation");
    }
    return {};
}

std::vector<MenuItemDescription> trayMenuItems(const ShellModel& model, const RowIcons& icons, SwitchMemory& switches) {
    using K = MenuItemDescription::Kind;
    IntegrationRowView codex = codexRowView(model.codex, switches.codexOn);
    IntegrationRowView claude = claudeRowView(model.claude, switches.claudeOn);
    switches = {codex.switchOn, claude.switchOn};

    std::vector<MenuItemDescription> items;
    // While tasks from the phone run: what runs, and its Stop beside it.
    const bool running = model.runningTasks > 0;
    items.push_back({K::status, runningTasksLine(model.runningTasks), running, false, false, "", MenuAction::none});
    items.push_back({K::action, "Stop", running, running, false, "", MenuAction::stopTasks});
    items.push_back({K::separator, "", running});
    appendRow(items, "ChatGPT", codex, MenuAction::openChatGPT, MenuAction::toggleCodex, icons.chatGPT, "codex-template");
    appendRow(items, "Claude", claude, MenuAction::openClaude, MenuAction::toggleClaude, icons.claude, "claude-code-template");
    items.push_back({K::separator});
    items.push_back({K::action, "Open Velmora Zovovud", true, true, false, "", MenuAction::openZovovud});
    items.push_back({K::action, "Settings", true, true, false, "<Control>comma", MenuAction::settings});
    items.push_back({K::separator});
    items.push_back({K::action, "Quit Velmora Zovovud", true, true, false, "<Control>q", MenuAction::quit});
    return items;
}

std::string runningTasksLine(std::size_t count) {
    if (count == 0) return {};
    if (count == 1) return "Running a task from your phone…";
    return "Running " + std::to_string(count) + " tasks from your phone…";
}

std::string updateTitle(const ShellModel& model) {
    if (model.downloadedUpdateVersion) return "Restart to update to " + *model.downloadedUpdateVersion + "…";
    if (model.availableUpdateVersion) return "Update to " + *model.availableUpdateVersion + "…";
    return "Check for Updates…";
}

}  // namespace velmora
