#pragma once

#include <string>
#include <vector>

namespace velmora {

// What the arguments of the normal mode ask for. The two command-line modes
// chosen from the environment never look at them.
struct CommandLine {
    enum class Action { run, help, version, doctor, refuse };
    Action action = Action::run;
    bool headless = false;  // run: no tray and no window
    bool json = false;      // doctor: a JSON array instead of the table
    // run: the links handed over (anything of the form "scheme:…").
    std::vector<std::string> links;
    // refuse: one line for standard error, without the line break.
    std::string refusal;
};

// "--help"/"-h" and "--version" win over everything else; "doctor" is a
// command only as the first argument. Options and words this program does
// not know are refused.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// What "--help" prints: modes, options, the variables that matter, where files live.
std::string usageText();
// What "--version" prints: the version and whether the build carries the
// update and Tavik signing keys.
std::string versionText();

}  // namespace velmora
