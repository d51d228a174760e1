#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "platform/CommandRunner.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/SecretServiceSession.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;

struct Outcome {
    std::string standardOutput;
    std::string standardError;
    int exitCode = -1;
};

// Runs the real executable with exactly the given environment.
Outcome runExecutable(const EnvironmentMap& environment, const std::vector<std::string>& arguments = {}) {
    LinuxProcesses processes;
    std::mutex mutex;
    Outcome outcome;
    ProcessSpec spec;
    spec.executable = VELMORA_EXECUTABLE;
    spec.environment = environment;
    spec.arguments = arguments;
    auto child = processes.launch(spec, {[&](const std::string& chunk, OutputStream stream) {
                                             std::lock_guard lock(mutex);
                                             (stream == OutputStream::standardOutput ? outcome.standardOutput
                                                                                     : outcome.standardError) += chunk;
                                         },
                                         {}});
    auto status = child->waitForExit(std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << "the executable did not end";
    std::lock_guard lock(mutex);
    if (status) outcome.exitCode = status->signaled ? 128 + status->signal : status->code;
    return outcome;
}

struct LaunchWorld {
    LaunchWorld() {
        // The login shell's profile resets PATH; the home's own profile puts
        // the fake tools first. Programs run without the shell (secret-tool)
        // find them on the executable's own PATH.
        testing::writeFile(home.path() + "/.profile", "PATH=" + shellQuoted(tools()) + ":\"$PATH\"\n");
        keychain("", 1);
    }

    std::string tools() const { return home.path() + "/tools"; }
    std::string library() const { return home.path() + "/library"; }
    std::string support() const { return home.path() + "/support"; }
    std::string credentials() const { return home.path() + "/.velmora/credentials"; }

    void keychain(const std::string& output, int code) {
        testing::writeFile(tools() + "/secret-tool",
                           "#!/bin/sh\nprintf '%s' " + shellQuoted(output) + "\nexit " + std::to_string(code) + "\n", true);
    }

    EnvironmentMap environment(const EnvironmentMap& extra) const {
        EnvironmentMap variables{{"HOME", home.path()},
                                 {"PATH", tools() + ":/usr/bin:/bin"},
                                 {"VELMORA_SERVICE_URL", service.baseURL()},
                                 {"VELMORA_ROUTER_TEST_CONFIG_LIBRARY", library()},
                                 {"VELMORA_ROUTER_TEST_SUPPORT", support()}};
        for (const auto& [name, value] : extra) variables[name] = value;
        return variables;
    }

    Outcome run(const EnvironmentMap& extra, const std::vector<std::string>& arguments = {}) const {
        return runExecutable(environment(extra), arguments);
    }

    // Every file under the home folder but the fake tools, with its content.
    std::string filesSnapshot() const {
        std::string all;
        for (const auto& path : {library() + "/_meta.json", library() + "/b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json",
                                 support() + "/claude-router-state.json", credentials()}) {
            all += path + "=" + (testing::fileExists(path) ? testing::readFile(path) : "<none>") + "\n";
        }
        return all;
    }

    testing::TempDirectory home;
    std::mutex mutex;
    CannedResponse usage{200, "{}", {}, 0, false};
    CannedResponse issue{201, R"({"access_token":"vlm_guest_issued"})", {}, 0, false};
    // A pass the usage endpoint answers 401 whatever `usage` says.
    std::string refusedPass;
    testing::LoopbackHttpServer service{[this](const testing::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        if (request.path != "/api/cli/v1/usage") return issue;
        auto authorization = request.headers.find("authorization");
        bool refused = !refusedPass.empty() && authorization != request.headers.end() &&
                       authorization->second == "Bearer " + refusedPass;
        return refused ? CannedResponse{401, "{}", {}, 0, false} : usage;
    }};
};

TEST(RouterTestMode, RunsTheRouterOnceAndPrintsTheState) {
    LaunchWorld world;
    EnvironmentMap installed{{"VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1"},
                             {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test"},
                             {"VELMORA_ROUTER_TEST_EXECUTABLE", "/opt/velmora/helper"}};
    testing::writeFile(world.library() + "/b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json", "the user's own");

    auto on = installed;
    on["VELMORA_ROUTER_TEST_ACTION"] = "on";
    on["CLAUDE_HELPER_CONTEXT"] = "";  // the router test mode wins
    Outcome outcome = world.run(on);
    EXPECT_EQ(outcome.standardOutput, "on\n");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(testing::fileExists(world.support() + "/claude-router-state.json"));

    std::string before = world.filesSnapshot();
    for (const char* action : {"status", "", "ON", "on "}) {
        auto other = installed;
        other["VELMORA_ROUTER_TEST_ACTION"] = action;
        outcome = world.run(other);
        EXPECT_EQ(outcome.standardOutput, "on\n") << '"' << action << '"';
        EXPECT_EQ(outcome.exitCode, 0) << '"' << action << '"';
    }
    EXPECT_EQ(world.filesSnapshot(), before) << "other actions change no file";

    auto off = installed;
    off["VELMORA_ROUTER_TEST_ACTION"] = "off";
    outcome = world.run(off);
    EXPECT_EQ(outcome.standardOutput, "off\n");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(testing::readFile(world.library() + "/b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json"), "the user's own");

    outcome = world.run({{"VELMORA_ROUTER_TEST_ACTION", "on"}});
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "Claude Zovovud is not installed.\n");
    EXPECT_EQ(outcome.exitCode, 1);
}

TEST(CredentialHelperMode, PrintsThePassOrFailsWithStatus1) {
    struct Case {
        const char* name;
        std::function<void(LaunchWorld&)> setUp;
        EnvironmentMap extra;
        std::string standardOutput;
        std::string standardError;
        std::optional<std::string> credentialsAfter;
    };
    const std::string failure = "Velmora Zovovud could not resolve an access pass.\n";
    const Case cases[] = {
        {"test token, empty context", [](LaunchWorld&) {},
         {{"CLAUDE_HELPER_CONTEXT", ""}, {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test"}}, "vlm_guest_test\n", "",
         std::nullopt},
        {"keychain pass accepted", [](LaunchWorld& w) { w.keychain("vlm_guest_kc", 0); },
         {{"CLAUDE_HELPER_CONTEXT", "x"}}, "vlm_guest_kc\n", "", std::nullopt},
        {"stored pass kept when the check fails",
         [](LaunchWorld& w) {
             testing::writeFile(w.credentials(), "vlm_guest_stored\n");
             w.usage = {503, "", {}, 0, false};
         },
         {{"CLAUDE_HELPER_CONTEXT", "x"}}, "vlm_guest_stored\n", "", "vlm_guest_stored\n"},
        {"refused pass replaced",
         [](LaunchWorld& w) {
             w.keychain("vlm_guest_kc", 0);
             w.usage = {401, "", {}, 0, false};
         },
         {{"CLAUDE_HELPER_CONTEXT", "x"}}, "vlm_guest_issued\n", "", "vlm_guest_issued\n"},
        {"nothing found, nothing issued",
         [](LaunchWorld& w) { w.issue = {500, "", {}, 0, false}; },
         {{"CLAUDE_HELPER_CONTEXT", "x"}}, "", failure, std::nullopt},
        {"issue reply not JSON",
         [](LaunchWorld& w) { w.issue = {201, "vlm_guest_issued", {}, 0, false}; },
         {{"CLAUDE_HELPER_CONTEXT", "x"}}, "", failure, std::nullopt},
    };
    for (const auto& c : cases) {
        LaunchWorld world;
        c.setUp(world);
        Outcome outcome = world.run(c.extra);
        EXPECT_EQ(outcome.standardOutput, c.standardOutput) << c.name;
        EXPECT_EQ(outcome.standardError, c.standardError) << c.name;
        EXPECT_EQ(outcome.exitCode, c.standardOutput.empty() ? 1 : 0) << c.name;
        if (c.credentialsAfter) {
            EXPECT_EQ(testing::readFile(world.credentials()), *c.credentialsAfter) << c.name;
            if (c.standardOutput == "vlm_guest_issued\n") {
                EXPECT_EQ(testing::fileMode(world.credentials()), 0600u) << c.name;
            }
        } else {
            EXPECT_FALSE(testing::fileExists(world.credentials())) << c.name;
        }
    }
}

// A shell that inherited the helper's variable asks for the help or the
// version: it gets them, never the access pass.
TEST(CredentialHelperMode, HelpAndVersionComeFirstAndNeverPrintThePass) {
    LaunchWorld world;
    world.keychain("vlm_guest_kc", 0);
    for (const std::string option : {"--version", "--help", "-h"}) {
        for (const char* variable : {"CLAUDE_HELPER_CONTEXT", "VELMORA_ROUTER_TEST_ACTION"}) {
            SCOPED_TRACE(option + " with " + variable);
            Outcome outcome = world.run({{variable, "x"}, {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test"}}, {option});
            EXPECT_EQ(outcome.exitCode, 0);
            EXPECT_TRUE(outcome.standardOutput.starts_with(option == "--version" ? "velmora-zovovud " : "Usage: "))
                << outcome.standardOutput;
            EXPECT_EQ(outcome.standardOutput.find("vlm_guest"), std::string::npos);
        }
    }
    EXPECT_EQ(world.run({{"CLAUDE_HELPER_CONTEXT", "x"}}).standardOutput, "vlm_guest_kc\n");
}

// Claude Zovovud runs the helper again every few minutes: a keychain pass the
// service refuses must not make each run issue and store another pass.
TEST(CredentialHelperMode, APassIssuedOnceServesTheLaterCalls) {
    LaunchWorld world;
    world.keychain("vlm_guest_revoked", 0);
    world.refusedPass = "vlm_guest_revoked";
    for (int call = 1; call <= 3; ++call) {
        Outcome outcome = world.run({{"CLAUDE_HELPER_CONTEXT", "x"}});
        EXPECT_EQ(outcome.standardOutput, "vlm_guest_issued\n") << call << outcome.standardError;
        EXPECT_EQ(outcome.exitCode, 0) << call;
    }
    int issued = 0;
    for (const auto& request : world.service.requests()) issued += request.path == "/api/cli/v1/responses";
    EXPECT_EQ(issued, 1);
    EXPECT_EQ(testing::readFile(world.credentials()), "vlm_guest_issued\n");
}

// The helper runs every few minutes: the Secret Service look-up starts
// secret-tool itself, found on the helper's own PATH, and no login shell
// (whose profile would mark it) runs unless the bootstrap script needs node.
TEST(CredentialHelperMode, LooksThePassUpWithoutALoginShell) {
    struct Case {
        const char* name;
        const char* keychain;
        bool bootstrapScript;
        const char* printed;
        bool loginShell;
    };
    const Case cases[] = {
        {"found by secret-tool", "vlm_guest_kc", false, "vlm_guest_kc\n", false},
        {"secret-tool finds nothing", "", false, "vlm_guest_stored\n", false},
        {"bootstrap script present", "", true, "vlm_guest_stored\n", true},
    };
    for (const auto& c : cases) {
        LaunchWorld world;
        const std::string marker = world.home.path() + "/login-shell-ran";
        testing::writeFile(world.home.path() + "/.profile", ": > " + shellQuoted(marker) + "\n");
        world.keychain(c.keychain, *c.keychain ? 0 : 1);
        if (c.bootstrapScript) testing::writeFile(world.home.path() + "/.velmora-codex/bootstrap.mjs", "");
        testing::writeFile(world.credentials(), "vlm_guest_stored\n");
        Outcome outcome = world.run({{"CLAUDE_HELPER_CONTEXT", "x"}});
        EXPECT_EQ(outcome.standardOutput, c.printed) << c.name;
        EXPECT_EQ(outcome.exitCode, 0) << c.name;
        EXPECT_EQ(testing::fileExists(marker), c.loginShell) << c.name;
    }
}

// A real Secret Service (gnome-keyring) read through Debian's secret-tool:
// the member's item by account and service, trimmed, and the fall-through to
// the credentials file.
TEST(CredentialHelperMode, ReadsTheMembersItemFromARealSecretService) {
    ASSERT_TRUE(testing::SecretServiceSession::available()) << "install gnome-keyring (scripts/install-deps test)";
    const std::string name = testing::currentLoginName();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string secret;
        std::string printed;
    };
    const Case cases[] = {
        {"the member's item", {{"account", name}, {"service", "Velmora AI CLI"}}, "vlm_guest_ring", "vlm_guest_ring\n"},
        {"trimmed", {{"account", name}, {"service", "Velmora AI CLI"}}, " vlm_guest_ring \n", "vlm_guest_ring\n"},
        {"without the prefix", {{"account", name}, {"service", "Velmora AI CLI"}}, "guest_ring", "vlm_guest_stored\n"},
        {"another account's item", {{"account", name + "-other"}, {"service", "Velmora AI CLI"}}, "vlm_guest_ring",
         "vlm_guest_stored\n"},
        {"nothing stored", {}, "", "vlm_guest_stored\n"},
    };
    for (const auto& c : cases) {
        LaunchWorld world;
        testing::SecretServiceSession session(world.home.path());
        ASSERT_TRUE(session.ready()) << c.name;
        if (!c.attributes.empty()) ASSERT_TRUE(session.store(c.attributes, c.secret)) << c.name;
        testing::writeFile(world.credentials(), "vlm_guest_stored\n");
        EnvironmentMap extra = session.environment();
        extra["HOME"] = world.home.path();
        extra["CLAUDE_HELPER_CONTEXT"] = "x";
        Outcome outcome = world.run(extra);
        EXPECT_EQ(outcome.standardOutput, c.printed) << c.name;
        EXPECT_EQ(outcome.standardError, "") << c.name;
        EXPECT_EQ(outcome.exitCode, 0) << c.name;
    }
}

// Without a session bus there is no Secret Service to ask: the helper goes on
// to the credentials file at once. A stalled service is given up after the
// keychain look-up's 8 s.
TEST(CredentialHelperMode, GoesOnToTheCredentialsFileWithoutAnAnswerFromTheSecretService) {
    ASSERT_TRUE(testing::SecretServiceSession::available()) << "install gnome-keyring (scripts/install-deps test)";
    {
        LaunchWorld world;
        testing::writeFile(world.credentials(), "vlm_guest_stored\n");
        Outcome outcome = world.run({{"CLAUDE_HELPER_CONTEXT", "x"}, {"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(outcome.standardOutput, "vlm_guest_stored\n") << "no session bus";
        EXPECT_EQ(outcome.exitCode, 0) << "no session bus";
    }
    LaunchWorld world;
    testing::SecretServiceSession session(world.home.path());
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.store({{"account", testing::currentLoginName()}, {"service", "Velmora AI CLI"}}, "vlm_guest_ring"));
    testing::writeFile(world.credentials(), "vlm_guest_stored\n");
    EnvironmentMap extra = session.environment();
    extra["HOME"] = world.home.path();
    extra["CLAUDE_HELPER_CONTEXT"] = "x";
    session.stall();
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = world.run(extra);
    auto took = std::chrono::steady_clock::now() - started;
    session.resume();
    EXPECT_EQ(outcome.standardOutput, "vlm_guest_stored\n") << "stalled service";
    EXPECT_EQ(outcome.exitCode, 0) << "stalled service";
    EXPECT_GE(took, std::chrono::milliseconds(7900)) << "the look-up was given up before its limit";
    EXPECT_LT(took, std::chrono::seconds(40)) << "the look-up outlived its limit";
}

}  // namespace
}  // namespace velmora
