#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/FileOwnership.hpp"

namespace velmora {

// The process an instance was found as (a pidfd on Linux): signals through
// it never reach another process that got the same number later.
struct ProcessReference;

// One running instance of a desktop application.
struct RunningApplication {
    pid_t pid = 0;
    std::string bundleIdentifier;
    // The process that started it, when known (0 otherwise).
    pid_t parentPid = 0;
    // Set by the list of running instances; an instance made from a bare
    // number is addressed by that number.
    std::shared_ptr<const ProcessReference> reference;
};

// How a running instance was started, read while it runs.
struct ApplicationCommand {
    std::string executable;
    std::vector<std::string> arguments;  // without the executable itself
    std::string workingDirectory;
    // The file the instance was running, even when the path now names another one.
    FileIdentity executableIdentity;
    bool operator==(const ApplicationCommand&) const = default;
};

// The desktop's applications, addressed by their bundle identifiers.
class Applications {
public:
    virtual ~Applications() = default;
    virtual std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) = 0;
    virtual bool isRunning(const RunningApplication& application) = 0;
    // A polite request to quit; false when it could not be sent.
    virtual bool terminate(const RunningApplication& application) = 0;
    virtual bool forceTerminate(const RunningApplication& application) = 0;
    // Where the installed application is (its desktop entry), if anywhere.
    virtual std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) = 0;
    virtual bool openApplication(const std::string& location) = 0;
    virtual bool openURL(const std::string& url) = 0;
    // Whether one of the instance's windows has the keyboard focus.
    virtual bool isActive(const RunningApplication& application) = 0;
    // Brings the instance forward with all its windows; best effort.
    virtual void activate(const RunningApplication& application) = 0;
    // Opens the URL with the installed application at `location` (from
    // applicationLocation), bringing it forward; false when it could not be asked.
    virtual bool openURLWithApplication(const std::string& url, const std::string& location) = 0;
    // The instance's executable, arguments and working folder, for starting
    // it again where it has no desktop entry; nothing once it has gone.
    virtual std::optional<ApplicationCommand> launchCommand(const RunningApplication& application) = 0;
    // Starts the command detached, in a session of its own, with the
    // member's environment (ours), not the one the instance had; false when
    // it could not be started, or when the path no longer names the file the
    // instance ran or names one that someone but root or the member could
    // have replaced.
    virtual bool launchAgain(const ApplicationCommand& command) = 0;
};

}  // namespace velmora
