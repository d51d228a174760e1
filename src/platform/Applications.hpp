#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora {

// One running instance of a desktop application.
struct RunningApplication {
    pid_t pid = 0;
    std::string bundleIdentifier;
};

// How a running instance was started, read while it runs.
struct ApplicationCommand {
    std::string executable;
    std::vector<std::string> arguments;  // without the executable itself
    std::string workingDirectory;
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
    // it could not be started.
    virtual bool launchAgain(const ApplicationCommand& command) = 0;
};

}  // namespace velmora
