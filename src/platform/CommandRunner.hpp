#pragma once

#include <string>
#include <vector>

#include "platform/Process.hpp"

namespace velmora {

struct ShellResult {
    std::string output;
    int exitCode = 0;
    bool operator==(const ShellResult&) const = default;
};

// Runs one command line through the user's login shell with a time-out and
// returns its combined, trimmed output and exit code. Never throws; blocks the
// calling thread, so never call it on the main thread.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual ShellResult runShell(const std::string& command, double timeoutSeconds) = 0;
    // The same for installs and switches, which must not be cut short: when
    // the application quits while one runs, it is left to finish in its own
    // process group and this returns at once with a result nobody reads.
    virtual ShellResult runShellToCompletion(const std::string& command, double timeoutSeconds) {
        return runShell(command, timeoutSeconds);
    }
    // Runs one program without the login shell, for a tool whose PATH does
    // not matter: it saves the shell's start and its profile on every call.
    // `name` is searched in our PATH, then in the system's program folders;
    // not found gives exit code 127, as the shell would. Arguments reach the
    // program as they are. Output, time-out and exit code as in runShell. A
    // runner without a launcher of its own runs the quoted command line.
    virtual ShellResult runProgram(const std::string& name, const std::vector<std::string>& arguments,
                                   double timeoutSeconds);
};

// The environment for tools launched directly (Codex, the wrapper, Claude
// Code): the base environment with the preferred tool folders put in front of
// its PATH, duplicates dropped.
EnvironmentMap velmoraCommandEnvironment(const EnvironmentMap& base, const std::string& home);

// The variables that let a child reach the member's desktop session (its
// display, session bus and browser choice): DISPLAY, WAYLAND_DISPLAY,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP and BROWSER,
// copied from `session` into `environment` where set. Only children that must
// open a browser or an application get them (the sign-in logins); chat and
// task children keep their short lists.
void addDesktopSession(EnvironmentMap& environment, const EnvironmentMap& session);

// Quotes a text for a POSIX shell: wrapped in single quotes, each single quote
// written as '"'"'.
std::string shellQuoted(const std::string& text);

}  // namespace velmora
