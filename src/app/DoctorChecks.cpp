#include "app/DoctorChecks.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/LoginItem.hpp"
#include "app/VersionComparison.hpp"
#include "chat/ClaudeCodeCommandLine.hpp"
#include "chat/SubscriptionCodexClient.hpp"
#include "chat/TavikInstallation.hpp"
#include "integrations/AccessPass.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"
#include "integrations/JSONObjectFile.hpp"
#include "platform/Clock.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Constants.hpp"
#include "platform/SigningKeys.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/InteropVersions.hpp"
#include "platform/Json.hpp"
#include "platform/ProxySettings.hpp"
#include "platform/Text.hpp"
#include "platform/ToolSearch.hpp"
#include "remote/VelmoraLocalRuntime.hpp"
#include "remote/VelmoraProviderConfig.hpp"
#include "remote/VelmoraRemoteIdentity.hpp"
#include "remote/VelmoraRemotePairingAPI.hpp"

namespace velmora {
namespace {

// Each wait of a check, in seconds: short enough that the whole run takes a
// few seconds even when a tool or the network does not answer.
constexpr double kShellWait = 4;
constexpr double kLookUpWait = 2;
constexpr double kRequestWait = 3;
constexpr double kBusWait = 1.5;
constexpr double kVersionWait = 2;
// What a check quotes from outside (a version line, a service's message).
constexpr std::size_t kQuoteLimit = 120;
constexpr std::size_t kReplyLimit = 64 * 1024;

DoctorRow pass(std::string state) { return {"", true, std::move(state), ""}; }
DoctorRow fail(std::string state, std::string fix) { return {"", false, std::move(state), std::move(fix)}; }

std::string excerpt(const std::string& text) {
    std::string line = trimmed(text.substr(0, text.find('\n')));
    if (!isValidUTF8(line)) return "(unreadable)";
    if (line.size() > kQuoteLimit) line = line.substr(0, kQuoteLimit) + "…";
    return line;
}

std::string home(const DoctorFacilities& f) { return f.environment.homeDirectory(); }

// A text field of a JSON object file; none when the file, the object or the text is missing.
std::optional<std::string> textField(const FileSystem& files, const std::string& path, const char* key) {
    auto object = readJSONObject(files, path);
    if (!object) return std::nullopt;
    auto field = object->find(key);
    if (field == object->end() || !field->is_string()) return std::nullopt;
    return field->get<std::string>();
}

// The pass look-up with short waits; the pass itself never leaves the checks.
AccessPassFacilities passFacilities(DoctorFacilities& f) {
    AccessPassFacilities facilities{f.environment, f.commands, f.files, f.http, f.config.serviceBaseURL};
    facilities.timeouts = {kLookUpWait, kLookUpWait, kRequestWait, kRequestWait};
    return facilities;
}

struct PassFound {
    std::string pass;
    std::string source;
};

std::optional<PassFound> lookUpPass(DoctorFacilities& f) {
    if (auto pass = f.environment.get("VELMORA_ROUTER_TEST_TOKEN")) {
        return PassFound{*pass, "the environment (VELMORA_ROUTER_TEST_TOKEN)"};
    }
    auto found = findAccessToken(passFacilities(f));
    if (!found) return std::nullopt;
    switch (found->source) {
        case AccessPassSource::secretService: return PassFound{found->pass, "the Secret Service"};
        case AccessPassSource::bootstrapScript: return PassFound{found->pass, "the bootstrap script"};
        case AccessPassSource::credentialsFile: return PassFound{found->pass, "~/.velmora/credentials"};
    }
    return std::nullopt;
}

const char* kNoPassFix = "Open Velmora Zovovud and sign in to Velmora (or let Claude Zovovud's credential helper issue a pass).";

// npm is not installed with Debian 12, and its global prefix (/usr/local) is root's.
std::string npmInstallFix(const std::string& tool, const std::string& package) {
    return "Install " + tool + " with npm (on Debian 12 first: sudo apt install npm): sudo npm install -g " + package +
           ", or without root into your own prefix: npm config set prefix ~/.local && npm install -g " + package + ".";
}

bool codexSwitchedOn(DoctorFacilities& f, const std::string& wrapper) {
    if (!f.files.isExecutable(wrapper)) return false;
    ShellResult status = f.commands.runShell(shellQuoted(wrapper) + " status", kShellWait);
    return status.exitCode == 0 && status.output.find("Codex default: Velmora") != std::string::npos;
}

DoctorRow codexWrapper(DoctorFacilities& f) {
    std::string wrapper = home(f) + "/.local/bin/codex-velmora";
    std::string installFix = "Install it: curl -fsSL " + f.config.installScriptURL() + " | bash";
    if (!f.files.isExecutable(wrapper)) {
        // Only a member who uses Codex needs its switch.
        if (!f.platform || !codexExecutableLocation(*f.platform)) return pass("not installed; Codex is not installed either");
        return fail("not installed (~/.local/bin/codex-velmora)", installFix);
    }
    ShellResult status = f.commands.runShell(shellQuoted(home(f)) + "/.local/bin/codex-velmora status", kShellWait);
    if (status.exitCode != 0) {
        return fail("installed, but \"codex-velmora status\" failed: " + excerpt(status.output),
                    "Run ~/.local/bin/codex-velmora status to see why, or reinstall: curl -fsSL " +
                        f.config.installScriptURL() + " | bash");
    }
    bool on = status.output.find("Codex default: Velmora") != std::string::npos;
    return pass(on ? "on: Codex uses Velmora's models" : "off: Codex uses your own OpenAI or ChatGPT login");
}

DoctorRow claudeRouter(DoctorFacilities& f) {
    SystemClock clock;
    ClaudeZovovudRouter router({passFacilities(f), f.applications, clock});
    ClaudeZovovudState state = router.state();
    if (state.kind == ClaudeZovovudState::Kind::notInstalled) return pass("Claude Zovovud is not installed");
    if (state.kind == ClaudeZovovudState::Kind::managed) return pass("managed by your organisation");
    std::string library = router.claudeConfigurationDirectory();
    const std::string rewrite = "Turn Claude off and on again in Velmora Zovovud, which rewrites it.";
    for (const char* name : {claude_router::kMetaFileName, claude_router::kConfigurationFileName}) {
        std::string path = library + "/" + name;
        if (f.files.exists(path) && !readJSONObject(f.files, path)) {
            return fail(path + " is not a JSON object", "Move the file aside; " + rewrite);
        }
    }
    if (state.kind != ClaudeZovovudState::Kind::on) return pass("off: Claude Zovovud uses its own provider");
    auto helper = textField(f.files, library + "/" + claude_router::kConfigurationFileName, "inferenceCredentialHelper");
    if (!helper || !f.files.isExecutable(*helper)) {
        return fail("on, but its credential helper is missing", rewrite);
    }
    std::string receipt = router.velmoraZovovudSupportDirectory() + "/" + claude_router::kReceiptFileName;
    return pass(std::string("on: Claude Zovovud uses Velmora's gateway") +
                (f.files.exists(receipt) ? "" : " (no receipt: turning off keeps this configuration)"));
}

DoctorRow accessPass(DoctorFacilities& f) {
    auto found = lookUpPass(f);
    if (!found) return fail("no access pass on this computer", kNoPassFix);
    switch (checkVelmoraAccessToken(passFacilities(f), found->pass)) {
        case AccessPassCheck::accepted: return pass("from " + found->source + ", accepted by " + f.config.serviceBaseURL);
        case AccessPassCheck::refused:
            return fail("from " + found->source + ", refused by " + f.config.serviceBaseURL,
                        "Sign in to Velmora again in Velmora Zovovud's window; a new pass replaces the refused one.");
        case AccessPassCheck::undetermined: break;
    }
    return fail("from " + found->source + ", but " + f.config.serviceBaseURL + " did not answer",
                "Check the network connection (and VELMORA_SERVICE_URL, if set), then run doctor again.");
}

DoctorRow secretService(DoctorFacilities& f) {
    auto available = f.bus.nameAvailable("org.freedesktop.secrets", kBusWait);
    if (!available) return pass("no session bus: the access pass is kept in ~/.velmora/credentials");
    if (!*available) return pass("not running: the access pass is kept in ~/.velmora/credentials");
    // Found the way the pass look-up finds it (not through the login shell);
    // without arguments it only prints its usage.
    ShellResult tool = f.commands.runProgram("secret-tool", {}, kShellWait);
    if (tool.exitCode == 127) {
        return fail("reachable, but secret-tool is not installed, so a pass stored there cannot be read",
                    "Install it: sudo apt install libsecret-tools");
    }
    return pass("reachable");
}


// What `spec --version` printed. Not answered when it gave no answer within
// kVersionWait: it is then ended with its process group.
struct VersionAnswer {
    bool answered = false;
    bool succeeded = false;
    std::string output;
};

VersionAnswer askVersion(DoctorFacilities& f, ProcessSpec spec, bool standardOutputOnly) {
    VersionAnswer answer;
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    try {
        spec.arguments = {"--version"};
        spec.newProcessGroup = true;
        auto child = f.processes.launch(spec, {[output, standardOutputOnly](const std::string& chunk, OutputStream stream) {
                                                   if (standardOutputOnly && stream != OutputStream::standardOutput) return;
                                                   std::lock_guard lock(output->first);
                                                   if (output->second.size() < kReplyLimit) output->second += chunk;
                                               },
                                               {}});
        auto exit = child->waitForExit(std::chrono::milliseconds(static_cast<int>(kVersionWait * 1000)));
        if (!exit) {
            child->forceTerminate();
            child->waitForExit(std::chrono::seconds(1));
            return answer;
        }
        answer.succeeded = exit->code == 0 && !exit->signaled;
    } catch (const std::exception&) {
    }
    answer.answered = true;
    std::lock_guard lock(output->first);
    answer.output = output->second;
    return answer;
}

DoctorRow runtime(DoctorFacilities& f) {
    auto executable = VelmoraLocalRuntime::executablePath(f.files, home(f));
    if (!executable) {
        return fail("Pallas is not installed (~/.local/bin/pallas, /usr/local/bin/pallas)",
                    "Pallas, the runtime that does this computer's work for your phone, is installed on its own "
                    "(neither this program nor its package brings it): put the Pallas that Velmora provides for your "
                    "account at ~/.local/bin/pallas. This computer comes online by itself once it is there.");
    }
    ProcessSpec spec;
    spec.executable = *executable;
    spec.mergeStandardError = true;
    VersionAnswer answer = askVersion(f, spec, /*standardOutputOnly=*/false);
    std::string version = "version unknown";
    if (!answer.answered) {
        version = "version unknown (no answer to --version within " + std::to_string(int(kVersionWait)) + " s)";
    } else if (answer.succeeded && !trimmed(answer.output).empty()) {
        version = excerpt(answer.output);
    }
    std::string state = *executable + ", " + version;
    std::string configPath = home(f) + "/.pallas/config.yaml";
    auto config = f.files.readFile(configPath);
    if (!config) return pass(state + "; provider block written when the application starts it");
    if (!isValidUTF8(*config) || !canUpsertVelmoraProvider(*config)) {
        return fail(state + "; ~/.pallas/config.yaml cannot take the velmora provider",
                    "Write \"providers:\" in ~/.pallas/config.yaml as a block (one provider per indented entry).");
    }
    std::string normal = *config;
    for (std::size_t at; (at = normal.find("\r\n")) != std::string::npos;) normal.erase(at, 1);
    if (!normal.empty() && normal.back() != '\n') normal += '\n';
    bool current = upsertVelmoraProvider(*config, f.config.serviceBaseURL) == normal;
    return pass(state + (current ? "; provider block in place"
                                 : "; provider block rewritten when the application starts it"));
}

DoctorRow service(DoctorFacilities& f) {
    auto found = lookUpPass(f);
    if (!found) return fail("not checked: no access pass", kNoPassFix);
    auto result = VelmoraRemotePairingAPI::accountStatusNow(f.http, f.config.serviceBaseURL, found->pass);
    if (const auto* error = std::get_if<Error>(&result)) {
        return fail(f.config.serviceBaseURL + ": " + excerpt(error->message),
                    "Check the network connection (and VELMORA_SERVICE_URL, if set); sign in again if the pass was refused.");
    }
    const auto& account = std::get<BarRemoteAccountStatus>(result);
    if (!account.signedIn) {
        return fail(f.config.serviceBaseURL + " reachable; this computer is not signed in",
                    "Sign in to Velmora in Velmora Zovovud's window.");
    }
    return pass(f.config.serviceBaseURL + " reachable, signed in" +
                (account.username ? " as " + excerpt(*account.username) : std::string()));
}

// ws and wss addresses as the http and https ones of the same host; a GET
// without an upgrade is answered by any live relay without opening a session.
std::string probeAddress(std::string url) {
    if (url.starts_with("wss://")) return "https://" + url.substr(6);
    if (url.starts_with("ws://")) return "http://" + url.substr(5);
    return url;
}

DoctorRow relay(DoctorFacilities& f) {
    auto found = lookUpPass(f);
    if (!found) return fail("not checked: no access pass", kNoPassFix);
    VelmoraRemoteIdentityStore store(f.files, home(f));
    auto deviceId = textField(f.files, store.sharedURL(), "deviceId");
    if (!deviceId) {
        return fail("not checked: this computer has no device identity yet",
                    "Start Velmora Zovovud once; it creates the identity when it first connects.");
    }
    HttpRequest request;
    request.method = "POST";
    request.url = f.config.serviceBaseURL + "/api/remote/ticket";
    request.headers = {{"Authorization", "Bearer " + found->pass},
                       {"X-Velmora-Zovovud-Access", found->pass},
                       {"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"role", "host"}, {"deviceId", *deviceId}, {"zovovudAccess", found->pass}}.dump();
    request.timeoutSeconds = kRequestWait;
    request.maxResponseBytes = kReplyLimit;
    HttpResponse reply = f.http.send(request);
    const std::string networkFix = "Check the network connection (and VELMORA_SERVICE_URL, if set), then run doctor again.";
    if (reply.status == 0) return fail("no relay ticket: the service did not answer", networkFix);
    auto ticket = untrustedJson(reply.body);
    if (reply.status < 200 || reply.status > 299 || !ticket.is_object() || !ticket.contains("url") ||
        !ticket["url"].is_string()) {
        std::string reason = "status " + std::to_string(reply.status);
        if (ticket.is_object() && ticket.contains("error") && ticket["error"].is_string()) {
            reason = excerpt(ticket["error"].get<std::string>());
        }
        return fail("no relay ticket: " + reason, "Sign in to Velmora again in Velmora Zovovud's window.");
    }
    std::string address = ticket["url"].get<std::string>();
    HttpRequest probe;
    probe.url = probeAddress(address);
    probe.timeoutSeconds = kRequestWait;
    probe.maxResponseBytes = kReplyLimit;
    if (f.http.send(probe).status == 0) {
        return fail("ticket issued, but the relay did not answer", networkFix);
    }
    return pass("ticket issued; relay reachable");
}

// Which proxy each kind of connection uses, and whether the service can be
// reached through it. The relay's own address comes with its ticket; its
// host is taken to be the service's.
DoctorRow proxy(DoctorFacilities& f) {
    if (!f.proxies) return pass("not checked");
    auto service = parseProxyTarget(f.config.serviceBaseURL);
    std::string relayURL = f.config.serviceBaseURL;
    if (relayURL.starts_with("https://")) relayURL = "wss://" + relayURL.substr(8);
    if (relayURL.starts_with("http://")) relayURL = "ws://" + relayURL.substr(7);
    const std::pair<const char*, std::string> kinds[] = {
        {"service", f.config.serviceBaseURL}, {"relay", relayURL}, {"gateway", f.config.cliGatewayBaseURL}};
    std::string state;
    std::vector<ProxyServer> tried;
    const std::string fix =
        "Check the proxy settings (https_proxy, http_proxy, all_proxy, no_proxy and their upper-case forms, or the "
        "desktop's network proxy settings) and the user name and password in the proxy address.";
    for (const auto& [kind, url] : kinds) {
        ProxyDecision decision = f.proxies->proxyFor(url);
        if (!state.empty()) state += "; ";
        state += std::string(kind) + ": ";
        if (!decision.error.empty()) return fail(state + decision.error, fix);
        state += decision.proxy ? decision.proxy->display() + " (" + decision.source + ")" : "direct (" + decision.source + ")";
        if (decision.proxy && kind != std::string("gateway")) tried.push_back(*decision.proxy);
    }
    if (tried.empty() || !service) return pass(state);
    for (const auto& server : tried) {
        if (!f.probeTunnel) break;
        std::string problem = f.probeTunnel(server, service->host, service->port);
        if (!problem.empty()) return fail(state + "; " + problem, fix);
    }
    return pass(state + "; CONNECT to " + service->host + ":" + std::to_string(service->port) + " through it succeeds");
}

bool anyFile(const DoctorFacilities& f, std::initializer_list<std::string> paths) {
    for (const auto& path : paths) {
        if (f.files.exists(path)) return true;
    }
    return false;
}

// The first line `executable --version` prints, or nothing when it fails or
// gives no answer within kVersionWait (it is then ended with its group).
std::optional<std::string> versionLine(DoctorFacilities& f, const std::string& executable) {
    ProcessSpec spec;
    spec.executable = executable;
    spec.environment = velmoraCommandEnvironment(f.environment.all(), home(f));
    // npm's launcher scripts find their node beside them.
    addToolFolder(*spec.environment, executable);
    VersionAnswer answer = askVersion(f, spec, /*standardOutputOnly=*/true);
    if (!answer.succeeded) return std::nullopt;
    std::string line = excerpt(answer.output);
    if (line.empty()) return std::nullopt;
    return line;
}

// The installed version named against `pinned`, the version the interop tests
// ran against: "0.170.0, newer than 0.169.0 (tested)".
std::string versionState(DoctorFacilities& f, const std::string& executable, const char* pinned) {
    auto line = versionLine(f, executable);
    if (!line) return "version unknown";
    std::string installed = firstVersionWord(*line);
    auto order = compareDottedVersions(installed, pinned);
    if (!order) return *line;
    if (*order == 0) return *line + " (the tested version)";
    return *line + (*order < 0 ? ", older than " : ", newer than ") + pinned + " (tested)";
}

DoctorRow codex(DoctorFacilities& f) {
    auto executable = f.platform ? codexExecutableLocation(*f.platform) : std::nullopt;
    if (!executable) {
        // Missing matters only when the ChatGPT switch sends Codex to Velmora.
        if (!codexSwitchedOn(f, home(f) + "/.local/bin/codex-velmora")) return pass("not installed");
        return fail("not installed, but the ChatGPT switch is on",
                    npmInstallFix("Codex", "@openai/codex") + " The Codex app: " + constants::kCodexDownloadPageURL);
    }
    std::string found = *executable + ", " + versionState(f, *executable, interop::kCodexVersion);
    std::string codexHome = f.environment.get("CODEX_HOME").value_or(home(f) + "/.codex");
    if (!anyFile(f, {codexHome + "/auth.json"})) return fail(found + ", not signed in", "Run: codex login");
    return pass(found + ", signed in");
}

DoctorRow claudeCode(DoctorFacilities& f) {
    auto executable = f.platform ? claudeExecutableLocation(*f.platform) : std::nullopt;
    if (!executable) {
        // Missing matters only when the Claude switch sends Claude to Velmora.
        SystemClock clock;
        ClaudeZovovudRouter router({passFacilities(f), f.applications, clock});
        if (router.state().kind != ClaudeZovovudState::Kind::on) return pass("not installed");
        return fail("not installed, but the Claude switch is on", npmInstallFix("Claude Code", "@anthropic-ai/claude-code"));
    }
    std::string found = *executable + ", " + versionState(f, *executable, interop::kClaudeCodeVersion);
    if (!anyFile(f, {home(f) + "/.claude/.credentials.json"})) {
        return fail(found + ", not signed in", "Run: claude auth login");
    }
    return pass(found + ", signed in");
}

DoctorRow tavik(DoctorFacilities& f) {
    for (const auto& bundle : tavikBundleCandidates(home(f))) {
        if (!f.files.isDirectory(bundle)) continue;
        if (acceptedTavikExecutable({bundle}, f.tavikSignature, constants::kTavikBundleIdentifier)) {
            return pass(bundle + ", signature valid");
        }
        if (std::string(kTavikSigningPublicKey).empty()) {
            return fail(bundle + ", not accepted: this build has no Tavik signing key",
                        "Use a build of Velmora Zovovud made with the Tavik maker's key.");
        }
        return fail(bundle + ", not accepted (signature, bundle identifier or version 0.2.0 or later)",
                    "Reinstall Tavik from its maker.");
    }
    return pass("not installed");
}

DoctorRow accessibility(DoctorFacilities& f) {
    const char* enable =
        "Turn accessibility on: gsettings set org.gnome.desktop.interface toolkit-accessibility true, then restart "
        "the Codex app.";
    // Voice handoffs drive desktop applications: a computer without a display has none.
    auto named = [&](const char* name) {
        auto value = f.environment.get(name);
        return value && !value->empty();
    };
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) return pass("not needed: no display, the application runs headless");
    auto available = f.bus.nameAvailable("org.a11y.Bus", kBusWait);
    if (!available) {
        return fail("no session bus reachable",
                    "Run doctor from a terminal inside your desktop session, where DBUS_SESSION_BUS_ADDRESS names "
                    "the session's bus.");
    }
    if (!*available) return fail("org.a11y.Bus not on the session bus", "Install it: sudo apt install at-spi2-core");
    auto enabled = f.bus.booleanProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", kBusWait);
    if (!enabled) return fail("org.a11y.Bus did not answer", enable);
    if (!*enabled) return fail("bus reachable, accessibility off", enable);
    return pass("bus reachable, accessibility on");
}

DoctorRow tray(DoctorFacilities& f) {
    auto named = [&](const char* name) {
        auto value = f.environment.get(name);
        return value && !value->empty();
    };
    bool host = f.bus.nameAvailable("org.kde.StatusNotifierWatcher", kBusWait).value_or(false) &&
                f.bus.booleanProperty("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", kBusWait)
                    .value_or(false);
    if (host) return pass("StatusNotifier host on the session bus");
    if (named("DISPLAY")) {
        return pass("unknown: no StatusNotifier host; an XEmbed tray on " + *f.environment.get("DISPLAY") +
                    " is not checked from the command line");
    }
    if (named("WAYLAND_DISPLAY")) {
        return fail("no StatusNotifier host",
                    "Install a tray host (on GNOME: sudo apt install gnome-shell-extension-appindicator).");
    }
    return pass("not needed: no display, the application runs headless");
}

DoctorRow openAtLogin(DoctorFacilities& f) {
    LoginItem item(f.files, f.environment, "");
    if (!item.isEnabled()) return pass("off");
    // The entry names the executable it starts; one that is gone starts nothing.
    auto entry = f.files.readFile(item.entryPath()).value_or("");
    std::string exec;
    for (std::size_t start = 0; start < entry.size();) {
        std::size_t end = entry.find('\n', start);
        std::string line = entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.starts_with("Exec=")) {
            exec = trimmed(line.substr(5));
            break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string program;
    if (exec.starts_with("\"")) {
        auto close = exec.find('"', 1);
        program = close == std::string::npos ? "" : exec.substr(1, close - 1);
    } else {
        program = exec.substr(0, exec.find(' '));
    }
    if (!program.empty() && program.front() == '/' && !f.files.isExecutable(program)) {
        return fail("on, but it starts " + excerpt(program) + ", which is not there",
                    "Turn Open at Login off and on again in Velmora Zovovud's settings.");
    }
    return pass("on");
}

DoctorRow instance(DoctorFacilities& f) {
    std::string lock = home(f) + "/Library/Application Support/Velmora Zovovud/velmora-zovovud.lock";
    auto holder = instanceLockHolder(lock);
    if (!holder) return pass("not running");
    return pass("running (process " + std::to_string(*holder) + ")");
}

}  // namespace

std::vector<DoctorCheck> doctorChecks(DoctorFacilities& facilities) {
    auto check = [&facilities](std::string name, double deadline, DoctorRow (*row)(DoctorFacilities&)) {
        return DoctorCheck{std::move(name), deadline, [&facilities, row] { return row(facilities); }};
    };
    return {check("codex-wrapper", kShellWait + 1, codexWrapper),
            check("claude-router", 3, claudeRouter),
            check("access-pass", 3 * kLookUpWait + kRequestWait + 1, accessPass),
            check("secret-service", kBusWait + kShellWait + 1, secretService),
            check("runtime", kVersionWait + 2, runtime),
            check("service", 3 * kLookUpWait + kRequestWait + 1, service),
            check("relay", 3 * kLookUpWait + 2 * kRequestWait + 1, relay),
            check("proxy", 2 * kRequestWait + 1, proxy),
            check("codex", kShellWait + kVersionWait + 2, codex),
            check("claude-code", kVersionWait + 3, claudeCode),
            check("tavik", 2, tavik),
            check("accessibility", 2 * kBusWait + 1, accessibility),
            check("tray", 2 * kBusWait + 1, tray),
            check("open-at-login", 2, openAtLogin),
            check("instance", 2, instance)};
}

}  // namespace velmora
