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

// A network namespace of its own, with its loopback link up, inside a user
// namespace of its own: no privilege is needed where the kernel lets users
// make namespaces. A process holds them while the object lives; commands
// enter them with nsenter. `made` is false where none can be made.
struct NetworkNamespace {
    NetworkNamespace()
        : holder("/usr/bin/unshare", {"--user", "--map-root-user", "--net", "--", "/bin/sh", "-c", "echo ready; exec sleep 100000"},
                 {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}) {
        // Where namespaces are not allowed, unshare fails at once.
        waitUntil([&] { return holder.seen("ready") || processGone(holder.child->pid()); }, 60);
        made = holder.seen("ready") && setLoopback(true);
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // The command that runs the rest of its arguments inside, as the
    // namespace's root (which maps to the user who made it).
    std::vector<std::string> launcher() const {
        return {"/usr/bin/nsenter", "--target", std::to_string(holder.child->pid()), "--user", "--net", "--"};
    }
    bool setLoopback(bool up) { return runInside({kIp, "link", "set", "lo", up ? "up" : "down"}) == 0; }
    // The loopback link down and its routes gone, so that connecting fails at
    // once (as without a route) rather than after a time-out (as when packets
    // go nowhere); bringing the link up restores the routes.
    bool loseNetwork() {
        return setLoopback(false) && runInside({kIp, "route", "flush", "table", "local", "dev", "lo"}) == 0;
    }
    // The real executable, headless, in the namespace, hosting for `home` against `serviceURL`.
    std::unique_ptr<CollectedProcess> launchHeadless(const std::string& home, const std::string& serviceURL) const {
        std::vector<std::string> arguments = launcher();
        const std::string program = arguments.front();
        arguments.erase(arguments.begin());
        arguments.insert(arguments.end(), {VELMORA_EXECUTABLE, "--headless"});
        return std::make_unique<CollectedProcess>(program, std::move(arguments),
                                                  EnvironmentMap{{"HOME", home},
                                                                 {"PATH", "/usr/bin:/bin"},
                                                                 {"LANG", "C.UTF-8"},
                                                                 {"VELMORA_SERVICE_URL", serviceURL},
                                                                 {"FAKE_PALLAS_PID_FILE", home + "/pallas.pid"}});
    }
    // Asks the devservice inside to drop the computer's relay connection.
    bool dropRelay(const std::string& serviceURL) { return runInside({VELMORA_DEVSERVICE, "drop", "--service", serviceURL}) == 0; }

    CollectedProcess holder;
    bool made = false;

private:
    int runInside(const std::vector<std::string>& command) const {
        std::vector<std::string> inside = launcher();
        inside.insert(inside.end(), command.begin(), command.end());
        return runToEnd(inside);
    }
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
