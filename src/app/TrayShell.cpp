#include "app/TrayShell.hpp"

#include "app/AppDelegate.hpp"
#include "platform/Constants.hpp"
#include "platform/Error.hpp"

namespace velmora {

TrayShell::TrayShell(Dependencies dependencies) : d_(std::move(dependencies)) {}

void TrayShell::setApplicationIcon() {
    if (view_) view_->setApplicationIcon();
}

void TrayShell::createStatusItem() {
    if (view_) view_->createStatusItem();
}

void TrayShell::setRunningTasks(std::size_t count) {
    if (count == runningTasks_) return;
    bool attention = (count > 0) != (runningTasks_ > 0);
    runningTasks_ = count;
    if (view_ && attention) view_->setAttention(count > 0);
    if (rendered_) render(model_);
}

void TrayShell::render(const ShellModel& model) {
    model_ = model;
    model_.runningTasks = runningTasks_;
    if (!view_) return;
    rendered_ = true;
    if (!icons_) {
        // Row icons are chosen once, when the rows are made.
        icons_.emplace();
        if (auto entry = d_.applications.applicationLocation(constants::kCodexBundleIdentifier)) icons_->chatGPT = *entry;
        if (auto entry = d_.applications.applicationLocation(constants::kClaudeBundleIdentifier)) icons_->claude = *entry;
    }
    view_->setMenu(trayMenuItems(model_, *icons_, switches_));
    view_->updateSettings(settingsView());
}

SettingsView TrayShell::settingsView() const {
    return {d_.loginItem.isEnabled(), updateTitle(model_), model_.updateStatus};
}

void TrayShell::openApplication(const char* bundleIdentifier) {
    if (auto location = d_.applications.applicationLocation(bundleIdentifier)) d_.applications.openApplication(*location);
}

void TrayShell::perform(MenuAction action) {
    switch (action) {
        case MenuAction::none: return;
        case MenuAction::openChatGPT: return openApplication(constants::kCodexBundleIdentifier);
        case MenuAction::openClaude:
            if (!claudeApplication_) return openApplication(constants::kClaudeBundleIdentifier);
            if (auto location = claudeApplication_()) d_.applications.openApplication(*location);
            return;
        case MenuAction::toggleCodex:
            if (delegate_) delegate_->toggleCodexTapped();
            return;
        case MenuAction::toggleClaude:
            if (delegate_) delegate_->toggleClaudeTapped();
            return;
        case MenuAction::openZovovud:
            if (!(d_.showWindow && d_.showWindow())) d_.applications.openURL(d_.servicePageURL);
            return;
        case MenuAction::workspaceSettings:
            if (!(d_.showWindowSettings && d_.showWindowSettings())) d_.applications.openURL(d_.servicePageURL);
            return;
        case MenuAction::settings:
            if (view_) view_->showSettings(settingsView());
            return;
        case MenuAction::loginItem: return loginItemTapped();
        case MenuAction::update:
            if (d_.updateTapped) d_.updateTapped();
            return;
        case MenuAction::stopTasks:
            if (d_.stopTasks) d_.stopTasks();
            return;
        case MenuAction::quit:
            if (delegate_) delegate_->applicationWillTerminate();
            if (d_.quit) d_.quit();
            return;
    }
}

void TrayShell::menuWillOpen() {
    if (delegate_) delegate_->menuWillOpen();
}

void TrayShell::menuDidClose() {
    if (delegate_) delegate_->menuDidClose();
}

void TrayShell::loginItemTapped() {
    try {
        if (d_.loginItem.isEnabled()) {
            d_.loginItem.unregisterItem();
        } else {
            d_.loginItem.registerItem();
        }
    } catch (const std::exception& error) {
        if (view_) view_->showAlert("Couldn’t change Open at Login", error.what());
    }
    render(model_);
}

}  // namespace velmora
