#include "app/CommandLine.hpp"

#include <cctype>
#include <string_view>

#include "platform/Constants.hpp"
#include "platform/SigningKeys.hpp"
#include "platform/Version.hpp"

namespace velmora {
namespace {

constexpr const char* kProgram = "velmora-zovovud";

// "velmora://…", "velmora-desktop:…": a scheme of letters, digits, "+", "-"
// and "." before the first ":".
bool isLink(std::string_view argument) {
    auto colon = argument.find(':');
    if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(argument[0]))) {
        return false;
    }
    for (char c : argument.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

CommandLine refused(const std::string& why) {
    CommandLine line;
    line.action = CommandLine::Action::refuse;
    line.refusal = std::string(kProgram) + ": " + why + " (see " + kProgram + " --help)";
    return line;
}

// Arguments shown in a refusal are cut and kept printable.
std::string shown(const std::string& argument) {
    std::string text;
    for (char c : argument.substr(0, 80)) text += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return "\"" + text + "\"";
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") return {CommandLine::Action::help};
    }
    for (const auto& argument : arguments) {
        if (argument == "--version") return {CommandLine::Action::version};
    }
    CommandLine line;
    std::size_t first = 0;
    if (!arguments.empty() && arguments[0] == "doctor") {
        line.action = CommandLine::Action::doctor;
        first = 1;
    }
    for (std::size_t index = first; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        bool doctor = line.action == CommandLine::Action::doctor;
        if (doctor && argument == "--json") {
            line.json = true;
        } else if (!doctor && argument == "--headless") {
            line.headless = true;
        } else if (argument.starts_with("-")) {
            return refused("unknown option " + shown(argument));
        } else if (!doctor && isLink(argument)) {
            line.links.push_back(argument);
        } else {
            return refused("unknown command " + shown(argument));
        }
    }
    return line;
}

std::string usageText() {
    return std::string(R"(Usage: velmora-zovovud [--headless] [LINK...]
       velmora-zovovud doctor [--json]
       velmora-zovovud --help | --version

Velmora Zovovud connects this computer to the Velmora service, switches Codex
and Claude Zovovud to Velmora's models, and answers requests from your phone.

Modes:
  (no arguments)        start the application: tray icon and window with a
                        display, else headless; one copy runs per user, a later
                        launch hands its velmora: links to it
  doctor                check every integration and print what to fix; exits 0
                        when all hold, 1 otherwise; changes nothing
  CLAUDE_HELPER_CONTEXT set
                        credential helper: print the access pass for Claude
                        Zovovud
  VELMORA_ROUTER_TEST_ACTION=on|off|...
                        switch Claude Zovovud once and print its state

Options:
  --headless            no tray and no window; state changes printed as lines
  --json                (doctor) a JSON array of {check, ok, state, fix}
  -h, --help            print this help
  --version             print the version and the build's signing keys

Environment:
  VELMORA_SERVICE_URL       the service (default )") +
           constants::kDefaultServiceBaseURL + R"()
  VELMORA_CLI_GATEWAY_URL   the CLI gateway (default )" +
           constants::kDefaultCLIGatewayBaseURL + R"()
  VELMORA_CODEX_BIN, VELMORA_CLAUDE_BIN
                            the Codex and Claude Code programs for voice tasks
  VELMORA_VOICE_WORKSPACE   where voice tasks work (default ~/Velmora Voice Workspace)
  XDG_CONFIG_HOME           where the Open at Login entry goes (autostart/)
  DISPLAY, WAYLAND_DISPLAY  the desktop; without either the application is headless

Files:
  ~/.velmora/credentials                       the access pass (without a Secret Service)
  ~/Library/Application Support/Velmora/       device identity, host lease, status, task records
  ~/Library/Application Support/Velmora Zovovud/
                                               the lock and socket of the running copy, window state
  ~/.pallas/config.yaml                        the Pallas runtime's configuration
  ~/.local/bin/codex-velmora                   the Codex switch
  $XDG_CONFIG_HOME/autostart/velmora-zovovud.desktop
                                               Open at Login
)";
}

std::string versionText() {
    auto key = [](const char* value, const char* missing) {
        return std::string_view(value).empty() ? std::string("empty (") + missing + ")" : std::string("built in");
    };
    return std::string(kProgram) + " " + kApplicationVersion + "\n" +
           "update signing key: " + key(kUpdateSigningPublicKey, "every update is refused") + "\n" +
           "Tavik signing key: " + key(kTavikSigningPublicKey, "no Tavik bundle is accepted") + "\n";
}

}  // namespace velmora
