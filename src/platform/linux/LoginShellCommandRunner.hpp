#pragma once

#include "platform/CommandRunner.hpp"
#include "platform/Process.hpp"

namespace velmora {

// Runs command lines through the user's login shell ("-l", "-c"). Output is
// read while the command runs; on a time-out the command's process group is
// asked to end, killed about two seconds later if still there, and reaped in
// the background while the caller already has its answer.
class LoginShellCommandRunner final : public CommandRunner {
public:
    LoginShellCommandRunner(Processes& processes, std::string shell);
    ShellResult runShell(const std::string& command, double timeoutSeconds) override;

private:
    Processes& processes_;
    std::string shell_;
};

}  // namespace velmora
