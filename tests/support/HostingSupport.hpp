#pragma once

#include <signal.h>

#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/CurlHttpClient.hpp"
#include "support/CollectedProcess.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

// The devservice on a free loopback port; with a launcher (a command that
// runs the rest of its arguments, such as `ip netns exec NAME`), started
// through it; `serveOptions` follow "serve".
struct Devservice {
    explicit Devservice(const std::vector<std::string>& launcher = {}, const std::vector<std::string>& serveOptions = {})
        : process(launcher.empty() ? VELMORA_DEVSERVICE : launcher[0], launchArguments(launcher, serveOptions),
                  {{"PATH", "/usr/bin:/bin"}}) {
        const std::string prefix = "Velmora devservice listening on ";
        waitUntil([&] { return process.output().find('\n') != std::string::npos; }, 60);
        std::string line = process.output();
        url = line.substr(prefix.size(), line.find('\n') - prefix.size());
    }

    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                        long* status = nullptr) {
        HttpRequest request;
        request.method = method;
        request.url = url + path;
        request.headers["Content-Type"] = "application/json";
        if (!body.is_null()) request.body = body.dump();
        request.timeoutSeconds = 90;
        auto response = http.send(request);
        if (status) *status = response.status;
        return nlohmann::json::parse(response.body, nullptr, false);
    }
    // Sends a payload on a channel as the phone would; the computer's answer
    // on that channel, as JSON when it is JSON.
    nlohmann::json phone(const std::string& channel, const std::string& payload) {
        long status = 0;
        auto reply = call("POST", "/_dev/phone", {{"channel", channel}, {"payload", payload}, {"timeout", 60}}, &status);
        if (status != 200) return {{"phoneError", reply}};
        auto text = reply["payload"].get<std::string>();
        auto value = nlohmann::json::parse(text, nullptr, false);
        return value.is_discarded() ? nlohmann::json(text) : value;
    }
    nlohmann::json request(const std::string& channel, const nlohmann::json& id, const std::string& method,
                           const nlohmann::json& params) {
        return phone(channel, nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump());
    }
    nlohmann::json state() { return call("GET", "/_dev/state"); }

    static std::vector<std::string> launchArguments(const std::vector<std::string>& launcher,
                                                    const std::vector<std::string>& serveOptions) {
        std::vector<std::string> arguments;
        if (!launcher.empty()) {
            arguments.assign(launcher.begin() + 1, launcher.end());
            arguments.push_back(VELMORA_DEVSERVICE);
        }
        arguments.push_back("serve");
        arguments.insert(arguments.end(), serveOptions.begin(), serveOptions.end());
        return arguments;
    }

    CollectedProcess process;
    CurlHttpClient http;
    std::string url;
};

inline const std::string kFakes = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/";

// A member's home folder with a stored access pass, Pallas, Codex, the Codex
// wrapper and Claude Code installed where the application looks for them
// (and no Tavik).
struct MemberHome {
    MemberHome() {
        writeFile(path() + "/.velmora/credentials", "vlm_guest_e2e0123456789\n");
        std::filesystem::create_directories(path() + "/.local/bin");
        std::filesystem::create_symlink(kFakes + "fake_pallas", path() + "/.local/bin/pallas");
        std::filesystem::create_symlink(kFakes + "fake_codex", path() + "/.local/bin/codex");
        std::filesystem::create_symlink(kFakes + "fake_claude", path() + "/.local/bin/claude");
        std::filesystem::create_directories(path() + "/.claude");
        writeFile(path() + "/.local/bin/codex-velmora",
                  "#!/bin/sh\n[ \"$1\" = status ] && echo 'Codex default: Velmora \302\267 high'\nexit 0\n", true);
    }
    std::string path() const { return home.path(); }
    std::string support(const std::string& name) const { return path() + "/Library/Application Support/Velmora/" + name; }

    TempDirectory home;
};

// Processes whose command line mentions the text (the temporary HOME holds
// every executable the application starts).
inline std::vector<pid_t> processesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string commandLine = readFile("/proc/" + name + "/cmdline");
        std::string stat = readFile("/proc/" + name + "/stat");
        auto paren = stat.rfind(')');
        bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (!zombie && commandLine.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return found;
}

}  // namespace velmora::testing
