#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/DeviceAuthentication.hpp"
#include "platform/Dispatch.hpp"
#include "platform/SecretBuffer.hpp"
#include "platform/linux/PamAuthentication.hpp"

namespace velmora {

// What polkit said to a CheckAuthorization of this process.
struct PolkitAnswer {
    enum class Kind {
        reply,        // the authority answered
        error,        // the authority (or the bus) refused the call with a D-Bus error
        unavailable,  // no system bus could be reached, or the check was cancelled
        timedOut,     // nobody answered the desktop's dialog before the deadline; the check was withdrawn
    };
    Kind kind = Kind::unavailable;
    bool authorized = false;
    bool challenge = false;
    std::map<std::string, std::string> details;
    std::string errorName;
    std::string errorMessage;
};

enum class PolkitVerdict {
    authenticated,
    cancelled,  // the member dismissed the desktop's dialog, or it refused them: never ask again
    fallBack,   // polkit could not ask (no polkit, an action it does not know, no agent)
};

// How an answer of polkit ends an unlock.
PolkitVerdict polkitVerdict(const PolkitAnswer& answer);

// The system's polkit authority, asked on a thread that may block while the
// member answers the desktop's authentication dialog.
class PolkitAuthority {
public:
    virtual ~PolkitAuthority() = default;
    // Checks `action` for this process, letting the desktop's agent ask the
    // member; past `deadline` the check is withdrawn (its dialog closes).
    virtual PolkitAnswer check(const std::string& action, std::chrono::milliseconds deadline) = 0;
    // Ends a check that waits, which then answers `unavailable`; later checks too.
    virtual void cancel() = 0;
};

// polkit on the system bus, over a private connection of our own.
std::shared_ptr<PolkitAuthority> makeSystemPolkitAuthority();

// The polkit action the program ships: the member's own authentication,
// active session or not.
inline constexpr const char* kPolkitUnlockAction = "app.velmora.zovovud.unlock";

// The desktop's own authentication through polkit (so fingerprint or password
// work as the system is set up), else the member's password in our own dialog
// checked by PAM. A dismissed polkit dialog is a cancel, never followed by a
// second prompt. One authentication at a time: while one is under way, more
// are cancelled at once, so a page that asks in a loop gets one prompt.
class LinuxDeviceAuthenticator final : public DeviceAuthenticator,
                                       public std::enable_shared_from_this<LinuxDeviceAuthenticator> {
public:
    // Shows a password dialog explaining the reason; the completion gets the
    // password, or nothing when the member dismissed it. Main thread.
    using PasswordPrompt =
        std::function<void(const std::string& reason, std::function<void(std::optional<SecretBuffer>)> completion)>;

    struct Options {
        std::string user;  // whose password PAM checks: the logged-in user
        std::string polkitAction = kPolkitUnlockAction;
        std::shared_ptr<PolkitAuthority> polkit;  // null: the system's
        PamOptions pam;
        // Wrong passwords accepted before the unlock counts as cancelled.
        int passwordAttempts = 3;
        // How long the desktop's dialog may stand unanswered: then it is
        // withdrawn and the unlock is cancelled.
        std::chrono::milliseconds polkitDeadline = std::chrono::seconds(120);
    };

    static std::shared_ptr<LinuxDeviceAuthenticator> create(Dispatch& dispatch, PasswordPrompt askPassword,
                                                            Options options);
    ~LinuxDeviceAuthenticator() override;

    void authenticate(const std::string& reason, std::function<void(std::optional<Error>)> completion) override;
    // For quitting: ends a polkit check that waits on the desktop's dialog,
    // so no task of ours is left waiting on it. Unlocks under way get no
    // answer; later ones are cancelled at once. Main thread.
    void stop();

    static constexpr const char* kDomain = "VelmoraZovovudAuthentication";
    static Error unavailableError();
    static Error cancelledError();

private:
    LinuxDeviceAuthenticator(Dispatch& dispatch, PasswordPrompt askPassword, Options options);
    void askPassword(const std::string& reason, int attempt, std::function<void(std::optional<Error>)> completion);

    Dispatch& dispatch_;
    PasswordPrompt askPassword_;
    Options options_;
    bool stopped_ = false;  // main thread
    bool busy_ = false;     // main thread: an authentication is under way
};

}  // namespace velmora
