#pragma once

#include <optional>
#include <string>

#include "platform/CommandRunner.hpp"
#include "platform/Environment.hpp"
#include "platform/Process.hpp"

namespace velmora {

// Runs command lines through the user's login shell ("-l", "-c"), each in a
// process group of its own. Output is read while the command runs; on a
// time-out the group is asked to end, killed about two seconds later if still
// there, and reaped in the background while the caller already has its answer.
class LoginShellCommandRunner final : public CommandRunner {
public:
    // The command inherits `environment` unchanged (the application's own).
    LoginShellCommandRunner(Processes& processes, const Environment& environment, std::string shell);
    ShellResult runShell(const std::string& command, double timeoutSeconds) override;
    ShellResult runShellToCompletion(const std::string& command, double timeoutSeconds) override;
    ShellResult runProgram(const std::string& name, const std::vector<std::string>& arguments,
                           double timeoutSeconds) override;

private:
    ShellResult run(ProcessSpec spec, double timeoutSeconds);

    Processes& processes_;
    const Environment& environment_;
    std::string shell_;
};

// Where `runProgram` finds `name`: a name with a slash as it is, else the
// first executable file of that name in the absolute folders of `path`, then
// in /usr/local/bin, /usr/bin and /bin. Nothing when there is none.
std::optional<std::string> locateProgram(const std::string& name, const std::optional<std::string>& path);

}  // namespace velmora
