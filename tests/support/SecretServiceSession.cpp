#include "support/SecretServiceSession.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/CommandRunner.hpp"
#include "support/BusConfiguration.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {
namespace {

// Runs a command line to its end; its exit code, or -1.
int runToEnd(const std::string& command, const EnvironmentMap& environment) {
    CollectedProcess process("/bin/sh", {"-c", command}, environment);
    auto status = process.child->waitForExit(std::chrono::seconds(60));
    if (!status || status->signaled) return -1;
    return status->code;
}

}  // namespace

bool SecretServiceSession::available() {
    for (const char* program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-daemon", "/usr/bin/secret-tool"}) {
        if (::access(program, X_OK) != 0) return false;
    }
    return true;
}

SecretServiceSession::SecretServiceSession(const std::string& folder) : folder_(folder + "/secret-service") {
    writeFile(folder_ + "/bus.conf", kBareSessionBusConfiguration);
    writeFile(folder_ + "/password", "test keyring");
    ::mkdir((folder_ + "/runtime").c_str(), 0700);
    bus_ = std::make_unique<CollectedProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + folder_ + "/bus.conf", "--nofork", "--print-address=1"},
        EnvironmentMap{{"PATH", "/usr/bin:/bin"}});
    if (!waitUntil([&] { return bus_->output().find('\n') != std::string::npos; }, 60)) return;
    address_ = bus_->output().substr(0, bus_->output().find('\n'));
    // --unlock creates the login keyring with the password read from
    // standard input, unlocked, and makes it the default collection.
    keyring_ = std::make_unique<CollectedProcess>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "exec /usr/bin/gnome-keyring-daemon --foreground --components=secrets --unlock < \"$0\"",
            folder_ + "/password"},
        environment());
    ready_ = waitUntil(
        [&] {
            return runToEnd("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true",
                            environment()) == 0;
        },
        60);
}

SecretServiceSession::~SecretServiceSession() {
    if (keyring_ && keyring_->child) ::kill(keyring_->child->pid(), SIGCONT);
    keyring_.reset();
    bus_.reset();
}

EnvironmentMap SecretServiceSession::environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", folder_},
            {"XDG_RUNTIME_DIR", folder_ + "/runtime"},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

bool SecretServiceSession::store(const std::vector<std::pair<std::string, std::string>>& attributes,
                                 const std::string& secret) {
    std::string command = "printf '%s' " + shellQuoted(secret) + " | secret-tool store --label=test";
    for (const auto& [name, value] : attributes) command += " " + shellQuoted(name) + " " + shellQuoted(value);
    return runToEnd(command, environment()) == 0;
}

void SecretServiceSession::stall() {
    if (keyring_ && keyring_->child) ::kill(keyring_->child->pid(), SIGSTOP);
}

void SecretServiceSession::resume() {
    if (keyring_ && keyring_->child) ::kill(keyring_->child->pid(), SIGCONT);
}

std::string currentLoginName() {
    struct passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_name ? entry->pw_name : std::to_string(::getuid());
}

}  // namespace velmora::testing
