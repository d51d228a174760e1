#include <cstdlib>
#include <iostream>

#include "app/DoctorChecks.hpp"
#include "app/LaunchModes.hpp"
#include "platform/linux/BeastWebSocket.hpp"
#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/DesktopProxyResolver.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "platform/linux/LoginShellCommandRunner.hpp"
#include "platform/linux/ProxyTunnelProbe.hpp"

namespace velmora {

void runDoctorMode(Environment& environment, bool json) {
    // Never destroyed: a check that passed its deadline may still be using
    // them when the process ends.
    auto* processes = new LinuxProcesses;
    auto* files = new LinuxFileSystem;
    auto* commands = new LoginShellCommandRunner(*processes, environment, loginShellPath());
    auto* proxies = new std::shared_ptr<const ProxyResolver>(makeProxyResolver(environment));
    auto* http = new CurlHttpClient(*proxies, ExtraTrust::fromEnvironment(environment));
    auto* applications = new LinuxApplications(*processes, environment);
    auto* bus = makeSessionBus(environment.get("DBUS_SESSION_BUS_ADDRESS"), environment.get("XDG_RUNTIME_DIR")).release();
    auto* signature = new std::shared_ptr<CodeSignature>(makeTavikCodeSignature());
    auto* facilities = new DoctorFacilities{environment, *files,        *commands, *processes,         *http,
                                            *applications, *bus,       **signature, Config::fromEnvironment(environment)};
    // For the tools' lookup only: no main loop runs, and nothing here is
    // ever posted to the main queue.
    auto* dispatch = new LinuxDispatch;
    auto* clock = new SystemClock;
    auto* webSockets = new BeastWebSocketConnector(*proxies, ExtraTrust::fromEnvironment(environment));
    facilities->proxies = proxies->get();
    facilities->probeTunnel = [](const ProxyServer& proxy, const std::string& host, int port) {
        return probeProxyTunnel(proxy, host, port, 3);
    };
    facilities->platform = new Platform{*dispatch, *clock,    *processes, *files,     *applications,
                                        environment, *commands, *http,      *webSockets, facilities->config};
    auto rows = runDoctorChecks(doctorChecks(*facilities));
    std::cout << (json ? doctorJSON(rows) : doctorTable(rows)) << std::flush;
    bool allHold = true;
    for (const auto& row : rows) allHold = allHold && row.ok;
    int status = std::cout ? (allHold ? 0 : 1) : 1;
    // Checks that passed their deadline still run: end without tearing down
    // what they use; their child processes lead their own groups and were
    // ended by the check that started them, or end with their pipes.
    std::_Exit(status);
}

}  // namespace velmora
