#include "app/AppDelegate.hpp"

#include <utility>

#include "app/IntegrationStatus.hpp"
#include "platform/Version.hpp"

namespace velmora {

AppDelegate::AppDelegate(Platform& platform, AppComponents components)
    : platform_(platform), components_(components), queue_(platform.dispatch.makeSerialQueue("app.velmora.bar.work")) {}

AppDelegate::~AppDelegate() { alive_->store(false); }

void AppDelegate::onMain(Task task) {
    platform_.dispatch.main().async([alive = alive_, task = std::move(task)] {
        if (alive->load()) task();
    });
}

void AppDelegate::onWorkQueue(Task task) {
    queue_->async([alive = alive_, task = std::move(task)] {
        if (alive->load()) task();
    });
}

void AppDelegate::applicationDidFinishLaunching() {
    components_.shell.setApplicationIcon();
    components_.shell.createStatusItem();
    render();
    refreshStatus(true);
    setClaudeState(components_.claude.state());
    components_.remote.startIfReady();
    components_.window.showWindow();
    components_.window.startSession();
    startUpdater();
}

void AppDelegate::applicationWillTerminate() {
    alive_->store(false);
    components_.remote.stop();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        if (components_.window.onboardingURL(url)) components_.window.openChatGPTOnboarding(url);
    }
}

bool AppDelegate::applicationShouldHandleReopen() {
    components_.window.showWindow();
    return true;
}

void AppDelegate::setState(VelmoraState state) {
    auto apply = [this, state = std::move(state)] {
        if (state.kind == VelmoraState::Kind::working || state.kind == VelmoraState::Kind::installing) {
            ++codexStatusGeneration_;
        }
        state_ = state;
        codexErrorUnseen_ = state.kind == VelmoraState::Kind::error;
        render();
        components_.window.publishStatus();
    };
    if (platform_.dispatch.main().isCurrent()) {
        apply();
    } else {
        onMain(std::move(apply));
    }
}

void AppDelegate::setClaudeState(ClaudeZovovudState state) {
    auto apply = [this, state = std::move(state)] {
        if (state.kind == ClaudeZovovudState::Kind::working) ++claudeStatusGeneration_;
        claudeState_ = state;
        claudeErrorUnseen_ = state.kind == ClaudeZovovudState::Kind::error;
        render();
        components_.window.publishStatus();
    };
    if (platform_.dispatch.main().isCurrent()) {
        apply();
    } else {
        onMain(std::move(apply));
    }
}

std::string AppDelegate::wrapperPath() const {
    return platform_.environment.homeDirectory() + "/.local/bin/codex-velmora";
}

bool AppDelegate::wrapperInstalled() const { return platform_.files.isExecutable(wrapperPath()); }

std::string AppDelegate::wrapperCommand(const std::string& argument) const {
    // The home folder may hold a space or a quote: quoted for the shell.
    return shellQuoted(platform_.environment.homeDirectory()) + "/.local/bin/codex-velmora " + argument;
}

void AppDelegate::refreshStatus(bool showChecking) {
    bool installed = wrapperInstalled();
    if (showChecking || !installed) setState(installed ? VelmoraState::checking() : VelmoraState::notInstalled());
    if (!installed) return;
    std::int64_t generation = codexStatusGeneration_;
    std::string command = wrapperCommand("status");
    onWorkQueue([this, generation, command] {
        ShellResult result = platform_.commands.runShell(command, 60);
        onMain([this, generation, result] {
            if (codexStatusGeneration_ != generation) return;
            if (result.exitCode == 0) {
                setState(result.output.find("Codex default: Velmora") != std::string::npos ? VelmoraState::on()
                                                                                          : VelmoraState::off());
            } else {
                setState(VelmoraState::error("Couldn't check status."));
            }
        });
    });
}

void AppDelegate::menuWillOpen() {
    using K = VelmoraState::Kind;
    bool showCodexError = std::exchange(codexErrorUnseen_, false) && state_.kind == K::error;
    bool showClaudeError =
        std::exchange(claudeErrorUnseen_, false) && claudeState_.kind == ClaudeZovovudState::Kind::error;
    if (!showCodexError &&
        (state_.kind == K::error || state_.kind == K::notInstalled || state_.kind == K::on || state_.kind == K::off)) {
        refreshStatus(false);
    }
    if (!showClaudeError && claudeState_.kind != ClaudeZovovudState::Kind::working) {
        // Queued behind the Codex check: a switch started in the meantime
        // makes this reading stale.
        std::int64_t generation = claudeStatusGeneration_;
        onWorkQueue([this, generation] {
            ClaudeZovovudState state = components_.claude.state();
            onMain([this, generation, state] {
                if (claudeStatusGeneration_ == generation) setClaudeState(state);
            });
        });
    }
}

void AppDelegate::menuDidClose() { render(); }

void AppDelegate::startUpdater() {
    components_.updater.start(true, false);
    components_.updater.checkInBackground();
}

void AppDelegate::checkForUpdatesTapped() {
    updateStatus_.clear();
    memberAskedForUpdate_ = true;
    render();
    if (downloadedUpdateVersion_) return components_.updater.installAndRelaunch();
    if (availableUpdateVersion_) return components_.updater.downloadUpdate();
    components_.updater.checkForUpdates();
}

void AppDelegate::updaterDidFindValidUpdate(const std::string& displayVersion) {
    availableUpdateVersion_ = displayVersion;
    updateStatus_.clear();
    memberAskedForUpdate_ = false;
    render();
}

void AppDelegate::updaterDidNotFindUpdate() {
    availableUpdateVersion_.reset();
    downloadedUpdateVersion_.reset();
    updateStatus_ = std::exchange(memberAskedForUpdate_, false) ? "You're up to date." : "";
    render();
}

void AppDelegate::updaterDidFail(const std::string& message) {
    updateStatus_ = message;
    memberAskedForUpdate_ = false;
    render();
}

void AppDelegate::updaterDidDownloadUpdate(const std::string& displayVersion) {
    availableUpdateVersion_ = displayVersion;
    downloadedUpdateVersion_ = displayVersion;
    render();
}

void AppDelegate::userDidCancelDownload() {
    downloadedUpdateVersion_.reset();
    render();
}

ShellModel AppDelegate::shellModel() const {
    return {state_, claudeState_, availableUpdateVersion_, downloadedUpdateVersion_, updateStatus_};
}

void AppDelegate::render() { components_.shell.render(shellModel()); }

nlohmann::json AppDelegate::zovovudIntegrationStatus() {
    return {
        {"schema", "velmora.zovovud-integrations.v1"},
        {"platform", "macos"},
        {"version", kApplicationVersion},
        {"remote", components_.remote.statusValue()},
        {"codex", codexStatusValue(state_, wrapperInstalled())},
        {"claude", claudeStatusValue(claudeState_, components_.claude.applicationFound())},
    };
}

void AppDelegate::zovovudSetIntegration(const std::string& target, bool enabled) {
    if (target != "codex" && target != "claude") return;
    if (target == "codex") {
        using K = VelmoraState::Kind;
        if (state_.kind == K::error) return refreshStatus(true);
        if (state_.kind == K::off && enabled) return performToggle(true);
        if (state_.kind == K::on && !enabled) return performToggle(false);
        if (state_.kind == K::notInstalled && enabled) return performInstall(true);
    } else {
        using K = ClaudeZovovudState::Kind;
        if (claudeState_.kind == K::error) return setClaudeState(components_.claude.state());
        if (claudeState_.kind == K::off && enabled) return performClaudeToggle(true);
        if (claudeState_.kind == K::on && !enabled) return performClaudeToggle(false);
        if (claudeState_.kind == K::notInstalled && enabled) return components_.claude.openDownloadPage();
    }
    components_.window.publishStatus();
}

void AppDelegate::zovovudDidRequestSignOut() {
    components_.remote.signOut([this, alive = alive_](bool succeeded) {
        if (!alive->load() || !succeeded) return;
        refreshStatus(true);
        components_.window.startSession();
    });
}

}  // namespace velmora
