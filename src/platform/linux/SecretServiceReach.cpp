#include "platform/linux/SecretServiceReach.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/linux/LoginShellCommandRunner.hpp"

namespace velmora {
namespace {

constexpr const char* kSystemSecretTool = "/usr/bin/secret-tool";

bool isSocket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    ::free(resolved);
    return result;
}

bool runsSystemSecretTool(const Environment& environment) {
    auto located = locateProgram("secret-tool", environment.get("PATH"));
    if (!located) return false;
    std::string system = canonical(kSystemSecretTool);
    return !system.empty() && canonical(*located) == system;
}

// The session bus GDBus would try, checked as far as can be without it.
bool sessionBusReachable(const Environment& environment) {
    std::string address = environment.get("DBUS_SESSION_BUS_ADDRESS").value_or("");
    if (address.empty()) {
        auto runtime = environment.get("XDG_RUNTIME_DIR");
        return runtime && runtime->starts_with('/') && isSocket(*runtime + "/bus");
    }
    if (address.starts_with("disabled:")) return false;
    // Only one plain socket path is judged: GDBus tries each of several
    // addresses in turn, and a path may be written with %-escapes.
    constexpr std::string_view kUnixPath = "unix:path=";
    if (!address.starts_with(kUnixPath) || address.find_first_of(";%") != std::string::npos) return true;
    std::size_t end = address.find(',', kUnixPath.size());
    return isSocket(address.substr(kUnixPath.size(), end - kUnixPath.size()));
}

}  // namespace

bool secretToolCannotReachASecretService(const Environment& environment) {
    return runsSystemSecretTool(environment) && !sessionBusReachable(environment);
}

}  // namespace velmora
