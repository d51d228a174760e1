#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/GioPresence.hpp"
#include "support/BusConfiguration.hpp"
#include "support/CollectedProcess.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

// What tells the desktop a task runs, stood in for on private buses in
// `folder`: a system bus with the logind stand-in (fake_logind), and a bare
// session bus with GNOME's session manager and the notification service
// (fake_presence_services) as asked. Everything ends with the object.
class PresenceStandIns {
public:
    struct Wanted {
        bool logind = true;
        bool gnomeSession = true;
        bool notifications = true;
    };

    PresenceStandIns(const std::string& folder, Wanted wanted) {
        const std::string fakes = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/";
        writeFile(folder + "/session-bus.conf", kBareSessionBusConfiguration);
        systemBus_ = startBus({"--session", "--address=unix:path=" + folder + "/system_bus_socket"}, systemAddress_);
        sessionBus_ = startBus({"--config-file=" + folder + "/session-bus.conf"}, sessionAddress_);
        ready_ = !systemAddress_.empty() && !sessionAddress_.empty();
        if (ready_ && wanted.logind) {
            logind = std::make_unique<CollectedProcess>(fakes + "fake_logind", std::vector<std::string>{},
                                                        EnvironmentMap{{"DBUS_SYSTEM_BUS_ADDRESS", systemAddress_}});
            ready_ = logind->waitForLine("ready");
        }
        std::vector<std::string> services;
        if (wanted.gnomeSession) services.push_back("gnome-session");
        if (wanted.notifications) services.push_back("notifications");
        if (ready_ && !services.empty()) {
            session = std::make_unique<CollectedProcess>(fakes + "fake_presence_services", services,
                                                         EnvironmentMap{{"DBUS_SESSION_BUS_ADDRESS", sessionAddress_}});
            ready_ = session->waitForLine("ready");
        }
    }

    bool ready() const { return ready_; }
    PresenceBuses buses() const { return {systemAddress_, sessionAddress_, std::nullopt}; }
    std::string errors() {
        return systemBus_->errors() + sessionBus_->errors() + (logind ? logind->errors() : "") +
               (session ? session->errors() : "");
    }

    // The lines of a stand-in's output that begin with `prefix`.
    static std::vector<std::string> lines(CollectedProcess& process, const std::string& prefix) {
        std::istringstream text(process.output());
        std::vector<std::string> found;
        for (std::string line; std::getline(text, line);) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    static bool waitForLines(CollectedProcess& process, const std::string& prefix, std::size_t count) {
        return waitUntil([&] { return lines(process, prefix).size() >= count; }, 60);
    }

private:
    static std::unique_ptr<CollectedProcess> startBus(std::vector<std::string> arguments, std::string& address) {
        arguments.insert(arguments.end(), {"--nofork", "--print-address=1"});
        auto bus = std::make_unique<CollectedProcess>("/usr/bin/dbus-daemon", std::move(arguments),
                                                      EnvironmentMap{{"PATH", "/usr/bin:/bin"}});
        waitUntil([&] { return bus->output().find('\n') != std::string::npos; }, 60);
        address = bus->output().substr(0, bus->output().find('\n'));
        return bus;
    }

    std::string systemAddress_;
    std::string sessionAddress_;
    bool ready_ = false;
    // Declared first: the buses go after the services on them.
    std::unique_ptr<CollectedProcess> systemBus_;
    std::unique_ptr<CollectedProcess> sessionBus_;

public:
    std::unique_ptr<CollectedProcess> logind;
    std::unique_ptr<CollectedProcess> session;
};

}  // namespace velmora::testing
