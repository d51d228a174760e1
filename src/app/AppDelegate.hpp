#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AppServices.hpp"
#include "app/VelmoraState.hpp"
#include "integrations/ClaudeZovovudState.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// The pieces the application delegate drives; the composition root picks
// the real ones or the headless shell, tests pick fakes.
struct AppComponents {
    DesktopShell& shell;
    ZovovudWindow& window;
    Updater& updater;
    RemoteHost& remote;
    ClaudeIntegration& claude;
};

// Owns both integration states and the update versions. Every field is read
// and written on the main thread; `setState` and `setClaudeState` may be
// called from any thread and hop to the main queue themselves.
class AppDelegate {
public:
    AppDelegate(Platform& platform, AppComponents components);
    // Drops queued work and waits for the task that runs, which the
    // platform's quitting cuts short; call on the main thread.
    ~AppDelegate();

    // Application callbacks, main thread. After `applicationWillTerminate`
    // queued work is dropped and results still to come are ignored.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void openURLs(const std::vector<std::string>& urls);
    bool applicationShouldHandleReopen();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    // Menu callbacks, main thread.
    void menuWillOpen();
    void menuDidClose();

    // Updater callbacks, main thread.
    void updaterDidFindValidUpdate(const std::string& displayVersion);
    void updaterDidNotFindUpdate();
    void updaterDidDownloadUpdate(const std::string& displayVersion);
    void userDidCancelDownload();
    // A check, download or install failed; the reason is the member's to read.
    void updaterDidFail(const std::string& message);

    void setState(VelmoraState state);
    void setClaudeState(ClaudeZovovudState state);
    void refreshStatus(bool showChecking);
    void startUpdater();
    // The update button: checks, then "Update to …" downloads, then
    // "Restart to update to …" installs and restarts. Main thread.
    void checkForUpdatesTapped();
    void render();

    // Codex switch, main thread.
    void performInstall(bool turnOn);
    void performToggle(bool turnOn);
    void toggleCodexTapped();
    void installTapped() { performInstall(true); }
    void retryCodexTapped() { refreshStatus(true); }

    // Claude Zovovud switch, main thread.
    void performClaudeToggle(bool turnOn);
    void toggleClaudeTapped();
    void retryClaudeTapped() { setClaudeState(components_.claude.state()); }
    void installClaudeTapped() { components_.claude.openDownloadPage(); }

    // The window's side, main thread.
    nlohmann::json zovovudIntegrationStatus();
    void zovovudSetIntegration(const std::string& target, bool enabled);
    void zovovudDidRequestSignOut();

    // Read on the main thread.
    const VelmoraState& state() const { return state_; }
    const ClaudeZovovudState& claudeState() const { return claudeState_; }
    std::int64_t codexStatusGeneration() const { return codexStatusGeneration_; }
    std::int64_t claudeStatusGeneration() const { return claudeStatusGeneration_; }
    const std::optional<std::string>& availableUpdateVersion() const { return availableUpdateVersion_; }
    const std::optional<std::string>& downloadedUpdateVersion() const { return downloadedUpdateVersion_; }
    const std::string& updateStatus() const { return updateStatus_; }
    ShellModel shellModel() const;

    // home + "/.local/bin/codex-velmora"
    std::string wrapperPath() const;
    bool wrapperInstalled() const;

private:
    void onMain(Task task);
    // Runs the task on the work queue unless the application quits first.
    void onWorkQueue(Task task);
    std::string wrapperCommand(const std::string& argument) const;

    Platform& platform_;
    AppComponents components_;
    std::int64_t codexStatusGeneration_ = 0;
    // As `codexStatusGeneration_`, for Claude Zovovud: a switch that starts
    // makes the state readings already under way stale.
    std::int64_t claudeStatusGeneration_ = 0;
    // An error stays until a menu opening has shown it; the opening after
    // that checks again (a failed switch's reason is otherwise replaced by
    // the check the same opening starts, before anyone could read it).
    bool codexErrorUnseen_ = false;
    bool claudeErrorUnseen_ = false;
    VelmoraState state_ = VelmoraState::checking();
    ClaudeZovovudState claudeState_ = ClaudeZovovudState::checking();
    std::optional<std::string> availableUpdateVersion_;
    std::optional<std::string> downloadedUpdateVersion_;
    // Under the settings window's update button: the last failure, or the
    // answer to a check the member asked for; empty otherwise.
    std::string updateStatus_;
    bool memberAskedForUpdate_ = false;
    // False once the application quits or the delegate goes: work queued on
    // either queue checks it before touching the delegate. Declared before
    // the queue, whose destruction waits for its running task.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Queue> queue_;
};

// Quits the Codex desktop application when it runs and opens it again, so it
// reads its new configuration. Blocks up to about 8 seconds; never on the main thread.
void restartChatGPTIfRunning(Applications& applications);

}  // namespace velmora
