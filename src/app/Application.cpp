#include "app/Application.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/AppDelegate.hpp"
#include "app/HeadlessShell.hpp"
#include "app/LaunchModes.hpp"
#include "app/RouterIntegration.hpp"
#include "app/CoordinatorRemoteHost.hpp"
#include "device/VelmoraCodexRemoteControl.hpp"
#include "integrations/AccessPass.hpp"
#include "platform/Version.hpp"
#include "platform/Error.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/linux/BeastWebSocket.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "platform/linux/LinuxMainLoop.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "platform/linux/LoginShellCommandRunner.hpp"

namespace velmora {

int runApplication(int argc, char** argv) {
    LinuxEnvironment environment;
    if (auto mode = commandLineLaunchMode(environment)) return *mode == LaunchMode::routerTest
                                                                  ? runRouterTestMode(environment)
                                                                  : runCredentialHelperMode(environment);

    // One application per user: a second copy would fight the first over the
    // lease and the runtime. The lock lives as long as this process.
    std::unique_ptr<InstanceLock> instanceLock;
    try {
        instanceLock = tryAcquireInstanceLock(environment.homeDirectory() +
                                              "/Library/Application Support/Velmora Zovovud/velmora-zovovud.lock");
    } catch (const Error& error) {
        std::cerr << "Velmora Zovovud could not start: " << error.message << '\n';
        return 1;
    }
    if (!instanceLock) {
        std::cerr << "Velmora Zovovud is already running.\n";
        return 0;
    }

    bool headless = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    }
    (void)headless;  // Only the headless shell exists so far.

    LinuxDispatch dispatch;
    SystemClock clock;
    LinuxProcesses processes;
    LinuxFileSystem files;
    LinuxApplications applications(processes, environment);
    LoginShellCommandRunner commands(processes, environment, loginShellPath());
    CurlHttpClient http;
    BeastWebSocketConnector webSockets;
    Platform platform{dispatch, clock, processes, files, applications, environment, commands, http, webSockets,
                      Config::fromEnvironment(environment)};

    HeadlessShell shell(std::cout);
    VelmoraRemoteCoordinator::Dependencies remoteDependencies;
    remoteDependencies.resolveAccessToken = [&platform] { return resolveAccessToken(accessPassFacilities(platform)); };
    remoteDependencies.makeCodexControl = [&platform] {
        // Starting the turn in the visible Codex app needs the desktop's accessibility access.
        VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn = [](const std::string&, const std::string&,
                                                                         std::chrono::duration<double>) {
            throw Error("VelmoraCodexZovovudStarter", 1,
                        "Allow Velmora Zovovud in System Settings > Privacy & Security > Accessibility, then try "
                        "Alexa again.");
        };
        return std::make_shared<VelmoraCodexRemoteControl>(platform, VelmoraChatGPTSubscription::ExecutableLookup{},
                                                           VelmoraClaudeSubscription::ExecutableLookup{},
                                                           VelmoraTavikLocal::ExecutableLookup{}, startVisibleTurn);
    };
    remoteDependencies.appVersion = kApplicationVersion;
    remoteDependencies.deviceName = localComputerName();
    auto coordinator = VelmoraRemoteCoordinator::create(platform, remoteDependencies);
    coordinator->onStatus = [&shell](const BarRemoteStatus& status) { shell.printRemote(statusValue(status)); };
    CoordinatorRemoteHost remote(coordinator);
    ClaudeZovovudRouter router(claudeRouterFacilities(platform));
    RouterIntegration claude(platform, router);
    AppDelegate delegate(platform, {shell, shell, shell, remote, claude});

    dispatch.main().async([&] { delegate.applicationDidFinishLaunching(); });
    runMainLoop([&] { delegate.applicationWillTerminate(); });

    // The platform outlives every task: children are ended (installs and
    // switches left to finish), requests cut short, and the global queue
    // drained before anything is destroyed. A task that still runs after all
    // that would use what is about to go, so the process ends without
    // tearing down.
    processes.quit();
    http.quit();
    if (!dispatch.quit(std::chrono::seconds(5))) {
        std::cerr << "Velmora Zovovud quit with work still running.\n" << std::flush;
        std::cout << std::flush;
        std::_Exit(0);
    }
    return 0;
}

}  // namespace velmora
