#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/CollectedProcess.hpp"

namespace velmora::testing {

// A real Secret Service on a private session bus: gnome-keyring's daemon
// with its login keyring created, unlocked, under `folder` (the test's
// temporary home). The bus starts nothing on demand. Both processes end with
// the object.
class SecretServiceSession {
public:
    // The programs this needs (gnome-keyring, dbus-daemon, secret-tool) are installed.
    static bool available();

    explicit SecretServiceSession(const std::string& folder);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // False when the service did not come up within the generous start limit.
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // The environment a client of this bus needs.
    EnvironmentMap environment() const;

    // Stores a password item through `secret-tool store`; true on success.
    bool store(const std::vector<std::pair<std::string, std::string>>& attributes, const std::string& secret);
    // Stops the keyring's process (SIGSTOP), so calls to it are never answered; `resume` undoes it.
    void stall();
    void resume();

private:
    std::string folder_;
    std::string address_;
    bool ready_ = false;
    std::unique_ptr<CollectedProcess> bus_;
    std::unique_ptr<CollectedProcess> keyring_;
};

// The login name of the process, as the application's keychain look-up uses it.
std::string currentLoginName();

}  // namespace velmora::testing
