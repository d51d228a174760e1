#include <set>
#include <vector>

#include "platform/CommandRunner.hpp"

namespace velmora {

EnvironmentMap velmoraCommandEnvironment(const EnvironmentMap& base, const std::string& home) {
    std::string homePath = home;
    while (homePath.size() > 1 && homePath.back() == '/') homePath.pop_back();
    std::string prefix = homePath == "/" ? "" : homePath;
    std::vector<std::string> entries = {prefix + "/.local/bin", prefix + "/.pallas/node/bin",
                                        "/opt/homebrew/bin",    "/usr/local/bin",
                                        "/usr/bin",             "/bin",
                                        "/usr/sbin",            "/sbin"};
    if (auto path = base.find("PATH"); path != base.end()) {
        const std::string& text = path->second;
        std::size_t start = 0;
        while (start <= text.size()) {
            auto colon = text.find(':', start);
            if (colon == std::string::npos) colon = text.size();
            entries.push_back(text.substr(start, colon - start));
            start = colon + 1;
        }
    }
    std::set<std::string> seen;
    std::string joined;
    for (const auto& entry : entries) {
        if (entry.empty() || !seen.insert(entry).second) continue;
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    EnvironmentMap result = base;
    result["PATH"] = joined;
    return result;
}

void addDesktopSession(EnvironmentMap& environment, const EnvironmentMap& session) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_CURRENT_DESKTOP", "BROWSER"}) {
        if (auto found = session.find(name); found != session.end() && !found->second.empty()) {
            environment[name] = found->second;
        }
    }
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

ShellResult CommandRunner::runProgram(const std::string& name, const std::vector<std::string>& arguments,
                                      double timeoutSeconds) {
    auto word = [](const std::string& text) {
        bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./:=@%+,-") == std::string::npos;
        return plain ? text : shellQuoted(text);
    };
    std::string command = word(name);
    for (const auto& argument : arguments) command += " " + word(argument);
    return runShell(command, timeoutSeconds);
}

}  // namespace velmora
