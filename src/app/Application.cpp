#include "app/Application.hpp"

#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/AppDelegate.hpp"
#include "app/AppcastUpdater.hpp"
#include "app/CommandLine.hpp"
#include "app/DesktopModule.hpp"
#include "app/HeadlessShell.hpp"
#include "app/LaunchModes.hpp"
#include "app/RouterIntegration.hpp"
#include "app/TrayShell.hpp"
#include "app/CoordinatorRemoteHost.hpp"
#include "app/OnboardingURL.hpp"
#include "app/Relaunch.hpp"
#include "chat/JsonLineProcess.hpp"
#include "chat/VelmoraChatGPTOnboarding.hpp"
#include "chat/VelmoraClaudeOnboarding.hpp"
#include "device/VelmoraCodexRemoteControl.hpp"
#include "handoff/ClaudeZovovudTaskRunner.hpp"
#include "handoff/CodexZovovudTurnStarter.hpp"
#include "integrations/AccessPass.hpp"
#include "platform/Constants.hpp"
#include "platform/Version.hpp"
#include "platform/Error.hpp"
#include "platform/InstallLayout.hpp"
#include "platform/InstanceChannel.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/BeastWebSocket.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/DesktopProxyResolver.hpp"
#include "platform/linux/InotifyFolderWatcher.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxDeviceAuthenticator.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "platform/linux/LinuxMainLoop.hpp"
#include "platform/linux/LinuxNetworkEvents.hpp"
#include "platform/linux/GioPresence.hpp"
#include "platform/RunningTasks.hpp"
#include "app/TaskPresence.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "platform/linux/LoginShellCommandRunner.hpp"
#include "remote/VelmoraRemotePairingAPI.hpp"
#include "window/VelmoraZovovudWindowController.hpp"

namespace velmora {
namespace {

// The window's requests, answered by the application delegate and the
// remote coordinator. Main thread.
class WindowDelegate final : public VelmoraZovovudWindowDelegate {
public:
    explicit WindowDelegate(std::shared_ptr<VelmoraRemoteCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    void attach(AppDelegate& delegate) { delegate_ = &delegate; }
    // The window controller outlives the application delegate.
    void detach() { delegate_ = nullptr; }

    nlohmann::json zovovudIntegrationStatus() override {
        return delegate_ ? delegate_->zovovudIntegrationStatus() : nlohmann::json::object();
    }
    void zovovudSetIntegration(const std::string& target, bool enabled) override {
        if (delegate_) delegate_->zovovudSetIntegration(target, enabled);
    }
    void zovovudDidRequestSignOut() override {
        if (delegate_) delegate_->zovovudDidRequestSignOut();
    }
    void zovovudAccountStatusDidArrive(const std::variant<BarRemoteAccountStatus, Error>& outcome) override {
        if (const auto* account = std::get_if<BarRemoteAccountStatus>(&outcome)) coordinator_->accountStatusDidArrive(*account);
    }

private:
    std::shared_ptr<VelmoraRemoteCoordinator> coordinator_;
    AppDelegate* delegate_ = nullptr;
};

}  // namespace

// The host runs for days and sees bursts of large relay frames. glibc would
// raise its mmap threshold after the first large block freed (up to 32 MB)
// and serve later ones from arenas that keep the pages; with fixed
// thresholds every block of 256 KiB or more is mapped on its own and goes
// back to the system when freed, and free heap tops above 1 MiB are handed
// back. Two arenas: the workers share them instead of keeping one each.
// Only the host modes: the command-line modes start and end too quickly to
// care and stay exactly as they are.
static void useHostMemoryPolicy() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

int runApplication(int argc, char** argv) {
    LinuxEnvironment environment;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // --help and --version come before the modes an inherited variable picks:
    // the credential helper would print the access pass into any shell that
    // inherited CLAUDE_HELPER_CONTEXT.
    CommandLine commandLine = parseCommandLine(arguments);
    bool informational =
        commandLine.action == CommandLine::Action::help || commandLine.action == CommandLine::Action::version;
    std::optional<LaunchMode> mode;
    if (!informational) mode = commandLineLaunchMode(environment);
    if (mode) commandLine = CommandLine{};
    bool wantsDesktop = !mode && commandLine.action == CommandLine::Action::run &&
                        wantsDesktopShell(environment, arguments);
    // Without the desktop shell nothing here needs a session bus. Where none
    // is named but a display is, a D-Bus client (secret-tool, GIO) would
    // start one for the display, a bus daemon that outlives this process; an
    // address no client can use makes such calls fail at once instead. Set
    // before any thread starts.
    // The user's bus at $XDG_RUNTIME_DIR/bus (what clients try without an
    // address) stays reachable.
    if (auto bus = environment.get("DBUS_SESSION_BUS_ADDRESS"); !wantsDesktop && (!bus || bus->empty())) {
        auto runtime = environment.get("XDG_RUNTIME_DIR");
        struct stat socket {};
        bool userBus = runtime && runtime->starts_with('/') &&
                       ::stat((*runtime + "/bus").c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", userBus ? ("unix:path=" + *runtime + "/bus").c_str() : "disabled:", 1);
    }
    if (mode) return *mode == LaunchMode::routerTest ? runRouterTestMode(environment)
                                                     : runCredentialHelperMode(environment);
    switch (commandLine.action) {
        case CommandLine::Action::help: std::cout << usageText() << std::flush; return 0;
        case CommandLine::Action::version: std::cout << versionText() << std::flush; return 0;
        case CommandLine::Action::refuse: std::cerr << commandLine.refusal << '\n' << std::flush; return 2;
        case CommandLine::Action::doctor: runDoctorMode(environment, commandLine.json);
        case CommandLine::Action::run: break;
    }

    useHostMemoryPolicy();

    // One application per user: a second copy would fight the first over the
    // lease and the runtime. The lock lives as long as this process.
    // A later launch hands its links (or, with none, a request to show
    // itself) to the running copy over a socket beside the lock.
    std::string folder = environment.homeDirectory() + "/Library/Application Support/Velmora Zovovud";
    std::string socketPath = folder + "/velmora-zovovud.socket";
    InstanceRequest opened;
    for (const auto& link : commandLine.links) {
        if (isOwnURL(link) && opened.urls.size() < kMaxInstanceURLs) opened.urls.push_back(link);
    }
    std::unique_ptr<InstanceLock> instanceLock;
    try {
        instanceLock = tryAcquireInstanceLock(folder + "/velmora-zovovud.lock");
    } catch (const Error& error) {
        std::cerr << "Velmora Zovovud could not start: " << error.message << '\n';
        return 1;
    }
    if (!instanceLock) {
        bool handed = sendInstanceRequest(socketPath, opened, 10);
        if (opened.urls.empty()) {
            std::cerr << "Velmora Zovovud is already running.\n";
            return 0;
        }
        if (!handed) std::cerr << "Velmora Zovovud is running but did not take the link.\n";
        return handed ? 0 : 1;
    }

    LinuxDispatch dispatch;
    SystemClock clock;
    LinuxProcesses processes;
    LinuxFileSystem files;
    // The desktop's accessibility interface, through a helper process of its
    // own: the drivers block their task queues on it, never the main thread.
    AtspiAccessibility accessibility(clock, processes, atspiHelperPath(environment.executablePath()));
    LinuxApplications applications(processes, environment, defaultDesktopApplications(), &accessibility);
    LoginShellCommandRunner commands(processes, environment, loginShellPath());
    // One proxy decision and one trust store for every connection the program makes.
    auto proxies = makeProxyResolver(environment);
    CurlHttpClient http(proxies, ExtraTrust::fromEnvironment(environment));
    BeastWebSocketConnector webSockets(proxies, ExtraTrust::fromEnvironment(environment));
    // Watched from the first subscription on (the remote coordinator's start).
    LinuxNetworkEvents networkEvents;
    Platform platform{dispatch, clock, processes, files, applications, environment, commands, http, webSockets,
                      Config::fromEnvironment(environment), networkEvents};

    // A task from the phone keeps the computer awake while it runs, however
    // the program runs; its inhibitor outlives the tasks' registry.
    PresenceBuses presenceBuses{environment.get("DBUS_SYSTEM_BUS_ADDRESS"), environment.get("DBUS_SESSION_BUS_ADDRESS"),
                                environment.get("XDG_RUNTIME_DIR")};
    std::unique_ptr<SleepInhibitor> sleepInhibitor = makeLinuxSleepInhibitor(presenceBuses);
    platform.runningTasks = RunningTasks::create(sleepInhibitor.get());

    HeadlessShell shell(std::cout, platform.config.serviceBaseURL);
    AppDelegate* updaterTarget = nullptr;
    // Open at Login runs the stable path of a per-user install, never a version of it.
    LoginItem loginItem(files, environment,
                        installedExecutablePath(environment.executablePath(), environment.homeDirectory()));
    TrayShell tray({applications, loginItem, platform.config.serviceBaseURL,
                    [&updaterTarget] {
                        if (updaterTarget) updaterTarget->checkForUpdatesTapped();
                    },
                    [] { quitMainLoop(); }});
    bool desktop = false;
    Clipboard* desktopClipboard = nullptr;
    DesktopView* desktopView = nullptr;
    if (wantsDesktop) {
        try {
            auto view = loadDesktopView(environment.executablePath(), tray);
            desktopClipboard = view->clipboard();
            desktopView = view.get();
            tray.setView(std::move(view));
            desktop = true;
        } catch (const Error& error) {
            std::cerr << "Velmora Zovovud runs without its tray: " << error.message << '\n' << std::flush;
        }
    }
    // With the desktop the person at the computer is told of each task and
    // can stop it; headless, the log says when each starts and ends.
    std::unique_ptr<DesktopNotifications> notifications;
    if (desktop) notifications = makeLinuxDesktopNotifications(presenceBuses);
    TaskPresence::Outputs presenceOutputs{notifications.get()};
    if (desktop) {
        presenceOutputs.runningChanged = [&dispatch, &tray](std::size_t running) {
            dispatch.main().async([&tray, running] { tray.setRunningTasks(running); });
        };
        tray.setStopTasks([tasks = std::weak_ptr<RunningTasks>(platform.runningTasks)] {
            if (auto running = tasks.lock()) {
                for (const auto& [id, info] : running->running()) running->stop(id);
            }
        });
    } else {
        presenceOutputs.log = [](const std::string& line) {
            std::string text = "Velmora Zovovud: " + line + "\n";
            // One write: lines from two task queues never mix.
            (void)!::write(STDERR_FILENO, text.data(), text.size());
        };
    }
    TaskPresence taskPresence(platform.runningTasks, std::move(presenceOutputs));
    VelmoraRemoteCoordinator::Dependencies remoteDependencies;
    remoteDependencies.resolveAccessToken = [&platform] { return resolveAccessToken(accessPassFacilities(platform)); };
    remoteDependencies.serviceUnreachable = [&platform] {
        return serviceUnreachableReason(accessPassFacilities(platform));
    };
    InotifyFolderWatcher folderWatcher;
    remoteDependencies.folderWatcher = &folderWatcher;
    // The clipboard is GTK's, on the main thread.
    if (desktop) accessibility.setClipboard(desktopClipboard, &dispatch.main());
    LocalCalendar calendar;
    // The voice tasks and Codex switches outlive every relay: a relay restart
    // (the runtime ended, another account, a sign-out) ends the chat engines
    // only. They end at quit.
    std::shared_ptr<DeviceTasks> deviceTasks;
    {
        VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn =
            [&accessibility, &applications, &clock](const std::string& marker, const std::string& bundleIdentifier,
                                                    std::chrono::duration<double> timeout, const StopSignal& stop) {
                CodexZovovudTurnStarter(accessibility, applications, clock, &stop)
                    .startVisibleTurn(marker, bundleIdentifier, timeout.count());
            };
        // A chat in the Claude desktop app, driven like the Codex turn; blocks
        // the Claude task queue. Without a desktop shell there is no
        // clipboard, so the answer cannot be copied.
        DeviceTasks::ClaudeTaskHooks claudeTaskHooks;
        claudeTaskHooks.zovovudTaskRunner = [&accessibility, &applications, &clock, &calendar](
                                                const std::string& prompt,
                                                const StopSignal& stop) -> ClaudeZovovudTaskResult {
            // Where the app is missing (the usual case here) that is the answer,
            // whatever the accessibility setting.
            if (applications.runningApplications(constants::kClaudeBundleIdentifier).empty() &&
                !applications.applicationLocation(constants::kClaudeBundleIdentifier)) {
                throw ClaudeZovovudTaskRunner::runnerError("Claude Zovovud is not installed on this computer.");
            }
            constexpr double kClaudeDesktopTaskLimit = 900;
            return ClaudeZovovudTaskRunner(accessibility, applications, clock, calendar, &stop)
                .run(prompt, kClaudeDesktopTaskLimit);
        };
        deviceTasks = std::make_shared<DeviceTasks>(platform, std::move(startVisibleTurn), std::move(claudeTaskHooks));
    }
    remoteDependencies.makeCodexControl = [&platform, deviceTasks] {
        return std::make_shared<VelmoraCodexRemoteControl>(platform, deviceTasks);
    };
    remoteDependencies.appVersion = kApplicationVersion;
    remoteDependencies.deviceName = localComputerName();
    auto coordinator = VelmoraRemoteCoordinator::create(platform, remoteDependencies);
    coordinator->onStatus = [&shell](const BarRemoteStatus& status) { shell.printRemote(statusValue(status)); };
    CoordinatorRemoteHost remote(coordinator);
    ClaudeZovovudRouter router(claudeRouterFacilities(platform));
    RouterIntegration claude(platform, router);
    tray.setClaudeApplication([&router] { return router.applicationURL(); });
    std::optional<std::string> relaunchPath;
    AppcastUpdater::Callbacks updaterCallbacks{
        [&](const std::string& version) { updaterTarget->updaterDidFindValidUpdate(version); },
        [&] { updaterTarget->updaterDidNotFindUpdate(); },
        [&](const std::string& version) { updaterTarget->updaterDidDownloadUpdate(version); },
        [&] { updaterTarget->userDidCancelDownload(); },
        [&](const std::string& message) {
            std::cerr << "Velmora Zovovud update: " << message << '\n' << std::flush;
            updaterTarget->updaterDidFail(message);
        },
        [&](const std::string& path) {
            relaunchPath = path;
            updaterTarget->applicationWillTerminate();
            quitMainLoop();
        }};
    auto appcastUpdater = AppcastUpdater::create(
        platform, AppcastUpdater::installedSettings(environment, kApplicationVersion), std::move(updaterCallbacks));
    // Without the desktop shell nobody chooses an update: the headless shell's updater does nothing.
    Updater& updater = desktop ? static_cast<Updater&>(*appcastUpdater) : static_cast<Updater&>(shell);

    // With the desktop shell the web application gets its window; headless,
    // the headless shell stands in for it.
    auto windowDelegate = std::make_shared<WindowDelegate>(coordinator);
    std::shared_ptr<LinuxDeviceAuthenticator> authenticator;
    std::shared_ptr<VelmoraZovovudWindowController> window;
    std::optional<std::uint64_t> windowNetworkSubscription;
    if (desktop) {
        // polkit with the member's own authentication; where it cannot ask,
        // the member's password through PAM in the desktop's own dialog.
        authenticator = LinuxDeviceAuthenticator::create(
            dispatch,
            [desktopView](const std::string& reason, std::function<void(std::optional<SecretBuffer>)> completion) {
                desktopView->askPassword(reason, std::move(completion));
            },
            {.user = environment.userName()});
        VelmoraZovovudWindowController::Dependencies windowDependencies;
        windowDependencies.serviceBaseURL = platform.config.serviceBaseURL;
        windowDependencies.cliGatewayBaseURL = platform.config.cliGatewayBaseURL;
        windowDependencies.delegate = windowDelegate;
        windowDependencies.resolveAccessToken = [&platform] { return resolveAccessToken(accessPassFacilities(platform)); };
        windowDependencies.resolveOrIssueAccessToken = [&platform] {
            return resolveOrIssueSharedVelmoraAccessToken(accessPassFacilities(platform));
        };
        windowDependencies.accountStatus = [&platform](const std::string& accessToken, auto completion) {
            VelmoraRemotePairingAPI::accountStatus(
                platform, accessToken,
                [completion](const VelmoraRemotePairingAPI::AccountStatusResult& result) { completion(result); });
        };
        windowDependencies.onboardingURL = [base = platform.config.serviceBaseURL](const std::string& url) {
            return onboardingURL(url, base);
        };
        windowDependencies.chatGPTSignIn = std::make_shared<VelmoraChatGPTOnboarding>(platform);
        windowDependencies.claudeSignIn = std::make_shared<VelmoraClaudeOnboarding>(platform);
        windowDependencies.authorizationURL = &VelmoraChatGPTOnboarding::authorizationURL;
        windowDependencies.authenticator = authenticator.get();
        windowDependencies.applicationVersion = kApplicationVersion;
        windowDependencies.openInBrowser = [&applications](const std::string& url) { applications.openURL(url); };
        windowDependencies.makeWebView = [desktopView](WebViewEvents& events, const WebViewSettings& settings) {
            return desktopView->makeWebView(events, settings);
        };
        window = VelmoraZovovudWindowController::create(platform, std::move(windowDependencies));
        std::weak_ptr<VelmoraZovovudWindowController> weakWindow = window;
        coordinator->onStatus = [&shell, weakWindow](const BarRemoteStatus& status) {
            shell.printRemote(statusValue(status));
            if (auto window = weakWindow.lock()) window->connectionDidChange();
        };
        // A window showing that the service cannot be reached tries again as
        // soon as the network may be back.
        windowNetworkSubscription = networkEvents.subscribe([weakWindow, &dispatch](NetworkEvent event) {
            if (event == NetworkEvent::willSleep) return;
            dispatch.main().async([weakWindow] {
                if (auto window = weakWindow.lock()) window->networkMayBeBack();
            });
        });
        tray.setWindowActions(
            [weakWindow] {
                auto window = weakWindow.lock();
                if (!window || !window->hasWindow()) return false;
                window->showWindow();
                return true;
            },
            [weakWindow] {
                auto window = weakWindow.lock();
                if (!window || !window->hasWindow()) return false;
                window->showSettings();
                return true;
            });
    }
    AppDelegate delegate(platform, {desktop ? static_cast<DesktopShell&>(tray) : static_cast<DesktopShell&>(shell),
                                    window ? static_cast<ZovovudWindow&>(*window) : static_cast<ZovovudWindow&>(shell),
                                    updater, remote, claude});
    updaterTarget = &delegate;
    windowDelegate->attach(delegate);
    tray.attach(delegate);

    std::unique_ptr<InstanceListener> listener;
    try {
        listener = listenForInstanceRequests(socketPath, [&dispatch, &delegate](InstanceRequest request) {
            dispatch.main().async([&delegate, request] {
                if (request.urls.empty()) {
                    delegate.applicationShouldHandleReopen();
                } else {
                    delegate.openURLs(request.urls);
                }
            });
        });
    } catch (const Error& error) {
        std::cerr << "Velmora Zovovud will not hear later launches: " << error.message << '\n' << std::flush;
    }

    dispatch.main().async([&] {
        delegate.applicationDidFinishLaunching();
        if (!opened.urls.empty()) delegate.openURLs(opened.urls);
    });
    runMainLoop([&] {
        delegate.applicationWillTerminate();
        deviceTasks->stop();
    });
    if (windowNetworkSubscription) networkEvents.unsubscribe(*windowNetworkSubscription);
    // A worker waiting for the main thread from now on would wait for ever.
    dispatch.closeMainQueue();
    // Stopped in the loop without waiting: its record goes once it has ended.
    coordinator->waitForRuntime();
    // The tray's widgets may still report (a menu unmapped as it goes): to
    // nobody; the window, which outlives the delegate, likewise.
    tray.detach();
    windowDelegate->detach();
    // A polkit check waiting on the desktop's dialog would hold the global queue.
    if (authenticator) authenticator->stop();
    // Nothing runs on the main thread any more: a task still driving an app
    // copies nothing, and a clipboard wait ends now.
    accessibility.setClipboard(nullptr, nullptr);
    listener.reset();
    appcastUpdater.reset();

    // The platform outlives every task: children are ended (installs and
    // switches left to finish), requests cut short, and the global queue
    // drained before anything is destroyed. A task that still runs after all
    // that would use what is about to go, so the process ends without
    // tearing down.
    processes.quit();
    // The chat children are gone: their private folders go too, whatever
    // state their owners were left in.
    removePrivateFoldersLeftAtQuit();
    http.quit();
    bool drained = dispatch.quit(std::chrono::seconds(5));
    // A notice of a task that quitting ended must not stay on the screen.
    if (notifications) notifications->closeAll(std::chrono::seconds(1));
    if (!drained) {
        std::cerr << "Velmora Zovovud quit with work still running.\n" << std::flush;
        std::cout << std::flush;
        if (relaunchPath) relaunch(*relaunchPath, argc, argv);
        std::_Exit(0);
    }
    if (relaunchPath) return relaunch(*relaunchPath, argc, argv);
    return 0;
}

}  // namespace velmora
