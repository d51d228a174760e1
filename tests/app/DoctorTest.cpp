#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/Doctor.hpp"
#include "platform/InteropVersions.hpp"
#include "support/BusConfiguration.hpp"
#include "support/CollectedProcess.hpp"
#include "support/HostingSupport.hpp"
#include "support/TempHome.hpp"
#include "support/TestProxy.hpp"

namespace velmora {
namespace {

using testing::kFakes;
using testing::writeFile;

const char* kPass = "vlm_guest_e2e0123456789";

// A check that does not answer in time, or throws, fails its own row; the
// others keep their answers and their order.
TEST(DoctorChecks, ALateOrThrowingCheckFailsOnlyItsRow) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::vector<DoctorCheck> checks{
        {"first", 60, [] { return DoctorRow{"", true, "fine", ""}; }},
        {"late", 0.2,
         [released] {
             released.wait();
             return DoctorRow{"", true, "too late", ""};
         }},
        {"throws", 60, []() -> DoctorRow { throw std::runtime_error("the file vanished"); }},
    };
    auto rows = runDoctorChecks(checks);
    release->set_value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].check, "first");
    EXPECT_TRUE(rows[0].ok);
    EXPECT_EQ(rows[1].check, "late");
    EXPECT_FALSE(rows[1].ok);
    EXPECT_EQ(rows[1].state, "no answer within 0.2 s");
    EXPECT_EQ(rows[2].check, "throws");
    EXPECT_FALSE(rows[2].ok);
    EXPECT_NE(rows[2].state.find("the file vanished"), std::string::npos);
    auto parsed = nlohmann::json::parse(doctorJSON(rows));
    EXPECT_EQ(parsed[1], (nlohmann::json{{"check", "late"}, {"ok", false}, {"state", "no answer within 0.2 s"}, {"fix", ""}}));
}

std::string busConfiguration(const std::string& folder) {
    writeFile(folder + "/bus.conf", testing::kBareSessionBusConfiguration);
    return folder + "/bus.conf";
}

// A private session bus with the desktop's services the test asks for.
struct SessionBusServices {
    SessionBusServices(const std::string& folder, std::vector<std::string> services)
        : daemon("/usr/bin/dbus-daemon", {"--config-file=" + busConfiguration(folder), "--nofork", "--print-address=1"},
                 {{"PATH", "/usr/bin:/bin"}}) {
        testing::waitUntil([&] { return daemon.output().find('\n') != std::string::npos; }, 60);
        address = daemon.output().substr(0, daemon.output().find('\n'));
        fakes = std::make_unique<testing::CollectedProcess>(kFakes + "fake_session_services", std::move(services),
                                                            EnvironmentMap{{"DBUS_SESSION_BUS_ADDRESS", address}});
        EXPECT_TRUE(fakes->waitForLine("ready")) << fakes->errors();
    }
    testing::CollectedProcess daemon;
    std::string address;
    std::unique_ptr<testing::CollectedProcess> fakes;
};

struct DoctorRun {
    int status = -1;
    std::string out, err;
    nlohmann::json rows;
    const nlohmann::json& row(const std::string& check) const {
        static const nlohmann::json none;
        for (const auto& row : rows) {
            if (row.value("check", "") == check) return row;
        }
        return none;
    }
};

// Every file under a folder with its size and content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || !entry.is_regular_file()) {
            files[entry.path()] = entry.is_directory() ? "(folder)" : "(link)";
        } else {
            files[entry.path()] = testing::readFile(entry.path());
        }
    }
    return files;
}

// A member's home where every check holds: the pass, the wrapper, Pallas,
// Codex and Claude Code signed in, a device identity, and the devservice.
struct Doctor : ::testing::Test {
    Doctor() {
        writeFile(home.path() + "/.codex/auth.json", "{}");
        writeFile(home.path() + "/.claude/.credentials.json", "{}");
        writeFile(home.support("remote-device.json"), R"({"deviceId":"ZGV2aWNl","publicKey":"QUJD"})");
        // GLib's cache folder, which secret-tool makes in the pass look-up, as any desktop home has it.
        std::filesystem::create_directories(home.path() + "/.cache");
    }

    EnvironmentMap environment(const EnvironmentMap& extra) const {
        EnvironmentMap all{{"HOME", home.path()},
                           {"PATH", "/usr/bin:/bin"},
                           {"LANG", "C.UTF-8"},
                           {"VELMORA_SERVICE_URL", service.url},
                           {"XDG_CONFIG_HOME", home.path() + "/.config"},
                           {"XDG_DATA_HOME", home.path() + "/.local/share"}};
        for (const auto& [name, value] : extra) all[name] = value;
        return all;
    }

    DoctorRun run(std::vector<std::string> services = {"a11y-on", "tray", "secrets"}, const EnvironmentMap& extra = {},
                  std::vector<std::string> arguments = {"doctor", "--json"}) {
        SessionBusServices bus(busFolder.path(), std::move(services));
        EnvironmentMap all = environment(extra);
        if (!extra.count("DBUS_SESSION_BUS_ADDRESS")) all["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
        testing::CollectedProcess doctor(VELMORA_EXECUTABLE, std::move(arguments), all);
        auto exit = doctor.child->waitForExit(std::chrono::seconds(120));
        DoctorRun result{-1, doctor.output(), doctor.errors(), nullptr};
        if (exit) result.status = exit->signaled ? 128 + exit->signal : exit->code;
        result.rows = nlohmann::json::parse(result.out, nullptr, false);
        return result;
    }

    testing::TempDirectory busFolder;
    testing::MemberHome home;
    testing::Devservice service;
};

TEST_F(Doctor, EveryCheckHoldsInAHealthyHomeAndNothingChanges) {
    // An older Codex than the interop tests ran against.
    writeFile(home.path() + "/.codex/fake-version", "codex-cli 0.1.0\n");
    auto before = snapshot(home.path());
    auto started = std::chrono::steady_clock::now();
    DoctorRun result = run();
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result.rows.is_array()) << result.out << result.err;
    std::vector<std::string> checks;
    for (const auto& row : result.rows) {
        checks.push_back(row.value("check", ""));
        EXPECT_TRUE(row.value("ok", false)) << row.dump();
        EXPECT_TRUE(row["state"].is_string() && row["fix"].is_string()) << row.dump();
    }
    EXPECT_EQ(checks, (std::vector<std::string>{"codex-wrapper", "claude-router", "access-pass", "secret-service",
                                                "runtime", "service", "relay", "proxy", "codex", "claude-code",
                                                "tavik", "accessibility", "tray", "open-at-login", "instance"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.row("codex-wrapper")["state"].get<std::string>().find("on"), std::string::npos);
    EXPECT_NE(result.row("access-pass")["state"].get<std::string>().find("~/.velmora/credentials"), std::string::npos);
    EXPECT_NE(result.row("runtime")["state"].get<std::string>().find("pallas 0.9.3-fake"), std::string::npos);
    // The tools' rows name their versions against those the interop tests ran against.
    EXPECT_NE(result.row("codex")["state"].get<std::string>().find(
                  std::string("codex-cli 0.1.0, older than ") + interop::kCodexVersion + " (tested)"),
              std::string::npos)
        << result.row("codex").dump();
    std::string claudeVersion = result.row("claude-code")["state"];
    EXPECT_NE(claudeVersion.find("2.1.328 (Claude Code)"), std::string::npos) << claudeVersion;
    EXPECT_NE(result.row("service")["state"].get<std::string>().find("signed in as member"), std::string::npos);
    EXPECT_NE(result.row("instance")["state"].get<std::string>().find("not running"), std::string::npos);
    EXPECT_EQ(result.out.find("e2e0123456789"), std::string::npos) << "the pass was printed";
    EXPECT_EQ(result.err.find("e2e0123456789"), std::string::npos) << "the pass was printed";
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(snapshot(home.path()), before) << "the doctor changed the home";

    // The table says the same for people.
    DoctorRun table = run({"a11y-on", "tray", "secrets"}, {}, {"doctor"});
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_NE(table.out.find("codex-wrapper"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("FAIL"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("e2e0123456789"), std::string::npos) << "the pass was printed";
}

TEST_F(Doctor, ARunningCopyIsSeenThroughItsLock) {
    std::string lock = home.path() + "/Library/Application Support/Velmora Zovovud/velmora-zovovud.lock";
    writeFile(lock, "");
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    DoctorRun result = run();
    ::close(fd);
    EXPECT_EQ(result.row("instance")["state"], "running (process " + std::to_string(::getpid()) + ")")
        << result.out;
    EXPECT_TRUE(result.row("instance")["ok"].get<bool>());
}

struct FailureCase {
    const char* name;
    std::function<void(Doctor&, EnvironmentMap&, std::vector<std::string>&)> breakIt;
    std::set<std::string> failing;  // the rows that fail; the first in order of names is examined
    const char* state;
    const char* fix;
};

void remove(const std::string& path) { std::filesystem::remove(path); }

TEST_F(Doctor, EachBrokenPartFailsItsRowWithItsFix) {
    const std::string bin = home.path() + "/.local/bin/";
    const FailureCase cases[] = {
        {"no wrapper", [&](auto&, auto&, auto&) { remove(bin + "codex-velmora"); },
         {"codex-wrapper"}, "not installed", "/codex/install.sh | bash"},
        {"wrapper status fails",
         [&](auto&, auto&, auto&) { writeFile(bin + "codex-velmora", "#!/bin/sh\necho wrapper broke\nexit 3\n", true); },
         {"codex-wrapper"}, "wrapper broke", "codex-velmora status"},
        {"router on, helper gone",
         [&](Doctor& d, EnvironmentMap& env, auto&) {
             std::string library = d.home.path() + "/claude-config";
             env["VELMORA_ROUTER_TEST_CLAUDE_INSTALLED"] = "1";
             env["VELMORA_ROUTER_TEST_CONFIG_LIBRARY"] = library;
             writeFile(library + "/_meta.json", R"({"appliedId":"b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de","entries":[]})");
             writeFile(library + "/b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json",
                       nlohmann::json{{"inferenceProvider", "gateway"},
                                      {"inferenceGatewayBaseUrl", d.service.url + "/api/inference/claude"},
                                      {"inferenceCredentialHelper", "/nonexistent/velmora-zovovud"}}
                           .dump());
         },
         {"claude-router"}, "credential helper is missing", "Turn Claude off and on again"},
        {"router meta file broken",
         [&](Doctor& d, EnvironmentMap& env, auto&) {
             env["VELMORA_ROUTER_TEST_CLAUDE_INSTALLED"] = "1";
             env["VELMORA_ROUTER_TEST_CONFIG_LIBRARY"] = d.home.path() + "/claude-config";
             writeFile(d.home.path() + "/claude-config/_meta.json", "{not json");
         },
         {"claude-router"}, "is not a JSON object", "Move the file aside"},
        {"no pass", [&](auto&, auto&, auto&) { remove(home.path() + "/.velmora/credentials"); },
         {"access-pass", "service", "relay"}, "no access pass", "sign in"},
        {"service unreachable", [&](auto&, EnvironmentMap& env, auto&) { env["VELMORA_SERVICE_URL"] = "http://127.0.0.1:1"; },
         {"access-pass", "service", "relay"}, "did not answer", "VELMORA_SERVICE_URL"},
        {"no runtime", [&](auto&, auto&, auto&) { remove(bin + "pallas"); },
         {"runtime"}, "not installed", "~/.local/bin/pallas"},
        {"runtime configuration it cannot edit",
         [&](auto&, auto&, auto&) { writeFile(home.path() + "/.pallas/config.yaml", "providers: {other: 1}\n"); },
         {"runtime"}, "cannot take the velmora provider", "as a block"},
        {"no device identity", [&](auto&, auto&, auto&) { remove(home.support("remote-device.json")); },
         {"relay"}, "no device identity", "Start Velmora Zovovud once"},
        {"relay ticket refused",
         [&](Doctor& d, auto&, auto&) { d.service.call("POST", "/_dev/ticket-status", {{"status", 503}}); },
         {"relay"}, "The relay ticket was refused.", "Sign in"},
        // The ChatGPT switch is on in the healthy home.
        {"no Codex", [&](auto&, auto&, auto&) { remove(bin + "codex"); }, {"codex"}, "not installed", "sudo apt install npm"},
        {"no Claude Code while the Claude switch is on",
         [&](Doctor& d, EnvironmentMap& env, auto&) {
             std::string library = d.home.path() + "/claude-config";
             env["VELMORA_ROUTER_TEST_CLAUDE_INSTALLED"] = "1";
             env["VELMORA_ROUTER_TEST_CONFIG_LIBRARY"] = library;
             writeFile(library + "/_meta.json", R"({"appliedId":"b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de","entries":[]})");
             writeFile(library + "/b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json",
                       nlohmann::json{{"inferenceProvider", "gateway"},
                                      {"inferenceGatewayBaseUrl", d.service.url + "/api/inference/claude"},
                                      {"inferenceCredentialHelper", VELMORA_EXECUTABLE}}
                           .dump());
             remove(bin + "claude");
         },
         {"claude-code"}, "not installed", "npm config set prefix ~/.local"},
        {"Codex signed out", [&](auto&, auto&, auto&) { remove(home.path() + "/.codex/auth.json"); },
         {"codex"}, "not signed in", "codex login"},
        {"Claude Code signed out", [&](auto&, auto&, auto&) { remove(home.path() + "/.claude/.credentials.json"); },
         {"claude-code"}, "not signed in", "claude auth login"},
        {"unsigned Tavik",
         [&](auto&, auto&, auto&) { writeFile(home.path() + "/Applications/Tavik.app/Contents/MacOS/Tavik", "", true); },
         {"tavik"}, "not accepted", "Tavik"},
        // On a desktop (a display named), where voice handoffs need accessibility.
        {"accessibility off",
         [&](auto&, EnvironmentMap& env, std::vector<std::string>& s) {
             env["DISPLAY"] = ":velmora-test";
             s = {"a11y-off", "tray"};
         },
         {"accessibility"}, "accessibility off", "toolkit-accessibility true"},
        {"no accessibility bus",
         [&](auto&, EnvironmentMap& env, std::vector<std::string>& s) {
             env["DISPLAY"] = ":velmora-test";
             s = {"tray"};
         },
         {"accessibility"}, "not on the session bus", "at-spi2-core"},
        {"a desktop without a session bus",
         [&](Doctor& d, EnvironmentMap& env, auto&) {
             env["WAYLAND_DISPLAY"] = "wayland-velmora-test";
             env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + d.busFolder.path() + "/no-bus";
         },
         {"accessibility", "tray"}, "no session bus", "inside your desktop session"},
        {"Wayland without a tray host",
         [&](auto&, EnvironmentMap& env, std::vector<std::string>& s) {
             env["WAYLAND_DISPLAY"] = "wayland-velmora-test";
             s = {"a11y-on"};
         },
         {"tray"}, "no StatusNotifier host", "appindicator"},
        {"Open at Login starts a program that is gone",
         [&](auto&, auto&, auto&) {
             writeFile(home.path() + "/.config/autostart/velmora-zovovud.desktop",
                       "[Desktop Entry]\nType=Application\nName=Velmora Zovovud\nExec=/nonexistent/velmora-zovovud\n");
         },
         {"open-at-login"}, "not there", "Open at Login off and on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the healthy home.
        writeFile(home.path() + "/.velmora/credentials", std::string(kPass) + "\n");
        std::filesystem::remove_all(home.path() + "/.pallas");
        std::filesystem::remove_all(home.path() + "/Applications");
        std::filesystem::remove_all(home.path() + "/.config");
        std::filesystem::remove_all(home.path() + "/claude-config");
        for (const char* tool : {"pallas", "codex", "claude"}) {
            if (!std::filesystem::is_symlink(bin + tool)) {
                std::filesystem::create_symlink(kFakes + (std::string("fake_") + tool), bin + tool);
            }
        }
        writeFile(bin + "codex-velmora", "#!/bin/sh\n[ \"$1\" = status ] && echo 'Codex default: Velmora'\nexit 0\n",
                  true);
        writeFile(home.path() + "/.codex/auth.json", "{}");
        writeFile(home.path() + "/.claude/.credentials.json", "{}");
        writeFile(home.support("remote-device.json"), R"({"deviceId":"ZGV2aWNl","publicKey":"QUJD"})");
        service.call("POST", "/_dev/ticket-status", {{"status", 0}});

        EnvironmentMap extra;
        std::vector<std::string> services = {"a11y-on", "tray"};
        c.breakIt(*this, extra, services);
        DoctorRun result = run(services, extra);
        ASSERT_TRUE(result.rows.is_array()) << result.out << result.err;
        std::set<std::string> failing;
        for (const auto& row : result.rows) {
            if (!row.value("ok", true)) failing.insert(row.value("check", ""));
        }
        EXPECT_EQ(failing, c.failing) << result.out;
        EXPECT_EQ(result.status, 1);
        const auto& examined = result.row(*c.failing.begin());
        ASSERT_TRUE(examined.is_object()) << result.out;
        EXPECT_NE(examined["state"].get<std::string>().find(c.state), std::string::npos) << examined.dump();
        EXPECT_NE(examined["fix"].get<std::string>().find(c.fix), std::string::npos) << examined.dump();
        EXPECT_EQ(result.out.find("e2e0123456789"), std::string::npos) << "the pass was printed";
    }
}

// A healthy headless host, and a member who uses one of the two tools: every
// row holds, and what is not needed or not installed says so.
TEST_F(Doctor, AHeadlessHostAndAMemberOfOneToolPass) {
    const std::string bin = home.path() + "/.local/bin/";
    const struct {
        const char* name;
        std::function<void(EnvironmentMap&, std::vector<std::string>&)> setUp;
        std::map<std::string, std::string> states;
    } cases[] = {
        {"a headless host whose session bus has no desktop services",
         [&](EnvironmentMap&, std::vector<std::string>& s) { s = {}; },
         {{"accessibility", "not needed: no display, the application runs headless"},
          {"tray", "not needed: no display, the application runs headless"}}},
        {"a headless host without a session bus",
         [&](EnvironmentMap& env, auto&) { env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + busFolder.path() + "/no-bus"; },
         {{"accessibility", "not needed: no display, the application runs headless"}}},
        {"a member who uses only Claude Code",
         [&](auto&, auto&) {
             remove(bin + "codex");
             remove(bin + "codex-velmora");
         },
         {{"codex", "not installed"}, {"codex-wrapper", "not installed; Codex is not installed either"}}},
        {"a member who uses only Codex", [&](auto&, auto&) { remove(bin + "claude"); }, {{"claude-code", "not installed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* tool : {"codex", "claude"}) {
            if (!std::filesystem::is_symlink(bin + tool)) {
                std::filesystem::create_symlink(kFakes + (std::string("fake_") + tool), bin + tool);
            }
        }
        writeFile(bin + "codex-velmora", "#!/bin/sh\n[ \"$1\" = status ] && echo 'Codex default: Velmora'\nexit 0\n",
                  true);
        EnvironmentMap extra;
        std::vector<std::string> services = {"a11y-on", "tray", "secrets"};
        c.setUp(extra, services);
        DoctorRun result = run(services, extra);
        ASSERT_TRUE(result.rows.is_array()) << result.out << result.err;
        EXPECT_EQ(result.status, 0) << result.out;
        for (const auto& row : result.rows) EXPECT_TRUE(row.value("ok", false)) << row.dump();
        for (const auto& [check, state] : c.states) EXPECT_EQ(result.row(check)["state"], state) << result.out;
    }
}

// The service under a name only the proxy knows: the row names the proxy
// each connection takes, without its password, and whether a tunnel to the
// service opens through it.
TEST_F(Doctor, TheProxyRowNamesTheProxyAndTriesATunnel) {
    int port = std::stoi(service.url.substr(service.url.rfind(':') + 1));
    testing::TestProxy proxy({{"service.velmora.test", port}}, testing::TestProxy::Credentials{"member", "pw-secret!"});
    const std::string serviceURL = "http://service.velmora.test:" + std::to_string(port);
    const std::string origin = "service.velmora.test:" + std::to_string(port);
    const std::string named = "http://127.0.0.1:" + std::to_string(proxy.port());

    DoctorRun good = run({"a11y-on", "tray"}, {{"VELMORA_SERVICE_URL", serviceURL},
                                                {"http_proxy", proxy.url("member:pw-secret%21")}});
    const auto& row = good.row("proxy");
    ASSERT_TRUE(row.is_object()) << good.out << good.err;
    EXPECT_TRUE(row.value("ok", false)) << row.dump();
    std::string state = row.value("state", "");
    EXPECT_NE(state.find("service: " + named + " (http_proxy); relay: " + named + " (http_proxy)"), std::string::npos) << state;
    EXPECT_NE(state.find("CONNECT to " + origin + " through it succeeds"), std::string::npos) << state;
    EXPECT_TRUE(good.row("service").value("ok", false)) << good.out;

    DoctorRun refused = run({"a11y-on", "tray"}, {{"VELMORA_SERVICE_URL", serviceURL},
                                                   {"http_proxy", proxy.url("member:not-it%21")}});
    const auto& failed = refused.row("proxy");
    EXPECT_FALSE(failed.value("ok", true)) << failed.dump();
    EXPECT_NE(failed.value("state", "").find("The proxy " + named + " refused the connection to " + origin + " (HTTP 407)"),
              std::string::npos) << failed.dump();
    EXPECT_NE(failed.value("fix", "").find("proxy settings"), std::string::npos) << failed.dump();
    for (const auto* run : {&good, &refused}) {
        for (const char* secret : {"pw-secret", "not-it"}) {
            EXPECT_EQ(run->out.find(secret), std::string::npos) << run->out;
            EXPECT_EQ(run->err.find(secret), std::string::npos) << run->err;
        }
    }
}

// A runtime that does not answer is ended with its group within the row's deadline.
TEST_F(Doctor, ARuntimeThatDoesNotAnswerIsEnded) {
    DoctorRun result = run({"a11y-on", "tray"}, {{"FAKE_PALLAS_VERSION_HANGS", "1"}});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.row("runtime")["state"].get<std::string>().find("no answer to --version"), std::string::npos)
        << result.out;
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesStartedFor(home.path()).empty(); }, 60));
}

}  // namespace
}  // namespace velmora
