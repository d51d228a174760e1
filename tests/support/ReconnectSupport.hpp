#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/CollectedProcess.hpp"
#include "support/HostingSupport.hpp"

namespace velmora::testing {

inline constexpr const char* kIp = "/usr/sbin/ip";

// Runs a command to its end; its exit code, or -1 when it did not end within a minute.
inline int runToEnd(const std::vector<std::string>& command) {
    CollectedProcess process(command[0], {command.begin() + 1, command.end()}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    auto status = process.child->waitForExit(std::chrono::seconds(60));
    return status && !status->signaled ? status->code : -1;
}

inline int linesStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.rfind(prefix, 0) == 0;
    return count;
}

// A network namespace of its own, with its loopback link up; `made` is false
// where none can be made (not root, no `ip netns`).
struct NetworkNamespace {
    NetworkNamespace() : name("velmora-reconnect-" + std::to_string(::getpid())) {
        made = ::geteuid() == 0 && runToEnd({kIp, "netns", "add", name}) == 0;
        if (made) made = setLoopback(true);
    }
    ~NetworkNamespace() {
        if (made) runToEnd({kIp, "netns", "delete", name});
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // The command that runs the rest of its arguments inside.
    std::vector<std::string> launcher() const { return {kIp, "netns", "exec", name}; }
    bool setLoopback(bool up) {
        return runToEnd({kIp, "netns", "exec", name, kIp, "link", "set", "lo", up ? "up" : "down"}) == 0;
    }
    // The loopback link down and its routes gone, so that connecting fails at
    // once (as without a route) rather than after a time-out (as when packets
    // go nowhere); bringing the link up restores the routes.
    bool loseNetwork() {
        return setLoopback(false) &&
               runToEnd({kIp, "netns", "exec", name, kIp, "route", "flush", "table", "local", "dev", "lo"}) == 0;
    }
    // The real executable, headless, in the namespace, hosting for `home` against `serviceURL`.
    std::unique_ptr<CollectedProcess> launchHeadless(const std::string& home, const std::string& serviceURL) const {
        std::vector<std::string> arguments = launcher();
        arguments.erase(arguments.begin());
        arguments.insert(arguments.end(), {VELMORA_EXECUTABLE, "--headless"});
        return std::make_unique<CollectedProcess>(kIp, std::move(arguments),
                                                  EnvironmentMap{{"HOME", home},
                                                                 {"PATH", "/usr/bin:/bin"},
                                                                 {"LANG", "C.UTF-8"},
                                                                 {"VELMORA_SERVICE_URL", serviceURL},
                                                                 {"FAKE_PALLAS_PID_FILE", home + "/pallas.pid"}});
    }
    // Asks the devservice inside to drop the computer's relay connection.
    bool dropRelay(const std::string& serviceURL) {
        std::vector<std::string> drop = launcher();
        drop.insert(drop.end(), {VELMORA_DEVSERVICE, "drop", "--service", serviceURL});
        return runToEnd(drop) == 0;
    }

    std::string name;
    bool made = false;
};

// A private bus standing in for the system bus (its socket in `folder`),
// with the logind stand-in on it: `sleep` and `wake` emit PrepareForSleep.
struct SleepingComputer {
    explicit SleepingComputer(const std::string& folder)
        : bus("/usr/bin/dbus-daemon",
              {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + folder + "/system_bus_socket"},
              {{"PATH", "/usr/bin:/bin"}}) {
        waitUntil([&] { return bus.output().find('\n') != std::string::npos; }, 60);
        address = bus.output().substr(0, bus.output().find('\n'));
        if (address.empty()) return;
        logind = std::make_unique<CollectedProcess>(kFakes + "fake_logind", std::vector<std::string>{},
                                                    EnvironmentMap{{"DBUS_SYSTEM_BUS_ADDRESS", address}});
        ready = logind->waitForLine("ready");
    }
    void sleep() { ::kill(logind->child->pid(), SIGUSR1); }
    void wake() { ::kill(logind->child->pid(), SIGUSR2); }
    std::string errors() { return bus.errors() + (logind ? logind->errors() : ""); }

    CollectedProcess bus;
    std::string address;
    std::unique_ptr<CollectedProcess> logind;
    bool ready = false;
};

}  // namespace velmora::testing
