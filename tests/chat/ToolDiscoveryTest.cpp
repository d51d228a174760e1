#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "chat/ClaudeCodeCommandLine.hpp"
#include "chat/PrintedSignInURL.hpp"
#include "chat/SubscriptionCodexClient.hpp"
#include "chat/VelmoraClaudeOnboarding.hpp"
#include "chat/VelmoraClaudeSubscription.hpp"
#include "handoff/VelmoraClaudeTaskBridge.hpp"
#include "handoff/VelmoraCodexTaskBridge.hpp"
#include "platform/ToolSearch.hpp"
#include "support/ChatTestSupport.hpp"
#include "support/RecordedPids.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::ClaudeHome;
using testing::kFakeClaude;
using testing::kFakeCodex;
using testing::TestPlatform;

// A temporary HOME whose environment names no npm prefix, no nvm folder, a
// PATH of system folders only, and a login shell (a script of the test) whose
// PATH is `/usr/bin:/bin` plus the folders given to `loginShellPath`.
struct ToolHome {
    ToolHome() {
        for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix", "NVM_DIR", "DISPLAY", "WAYLAND_DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "BROWSER"}) {
            t.environment.unset(name);
        }
        t.environment.set("PATH", "/usr/bin:/bin");
        loginShellPath("");
    }
    std::string home() const { return t.homePath(); }
    // A login shell that says hello on its standard output (as profiles do) and has `folders` first on its PATH.
    void loginShellPath(const std::string& folders) {
        std::string shell = home() + "/login-shell";
        testing::writeFile(shell,
                           "#!/bin/sh\necho 'Welcome to this computer'\nPATH='" + folders +
                               ":/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$3\"\n",
                           true);
        t.environment.set("SHELL", shell);
    }
    // The fake installed as `name` in `folder`; the path it is found at.
    std::string install(const std::string& folder, const std::string& name) const {
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(name == "codex" ? kFakeCodex : kFakeClaude, folder + "/" + name);
        return folder + "/" + name;
    }

    TestPlatform t;
};

struct Place {
    const char* name;
    // Installs the tool somewhere only this place reaches; the path it must be found at.
    std::function<std::string(ToolHome&, const std::string& tool)> install;
};

const Place kPlaces[] = {
    {"npm prefix from the environment",
     [](ToolHome& h, const std::string& tool) {
         h.t.environment.set("NPM_CONFIG_PREFIX", h.home() + "/npm-prefix/");
         return h.install(h.home() + "/npm-prefix/bin", tool);
     }},
    {"npm prefix from ~/.npmrc",
     [](ToolHome& h, const std::string& tool) {
         testing::writeFile(h.home() + "/.npmrc", "registry=https://registry.example\nprefix = ~/.npm-packages\n");
         return h.install(h.home() + "/.npm-packages/bin", tool);
     }},
    {"~/.npm-global",
     [](ToolHome& h, const std::string& tool) { return h.install(h.home() + "/.npm-global/bin", tool); }},
    {"nvm, newest version first",
     [](ToolHome& h, const std::string& tool) {
         std::string versions = h.home() + "/.nvm/versions/node/";
         h.install(versions + "v9.11.2/bin", tool);
         h.install(versions + "v18.2.0/bin", tool);
         return h.install(versions + "v18.10.0/bin", tool);
     }},
    {"$NVM_DIR",
     [](ToolHome& h, const std::string& tool) {
         h.t.environment.set("NVM_DIR", h.home() + "/nvm-elsewhere");
         return h.install(h.home() + "/nvm-elsewhere/versions/node/v20.1.0/bin", tool);
     }},
    {"Homebrew on Linux in the home folder",
     [](ToolHome& h, const std::string& tool) { return h.install(h.home() + "/.linuxbrew/bin", tool); }},
    {"the login shell's PATH",
     [](ToolHome& h, const std::string& tool) {
         h.loginShellPath(h.home() + "/profile-only/bin");
         return h.install(h.home() + "/profile-only/bin", tool);
     }},
};

TEST(ToolDiscovery, FindsCodexAndClaudeCodeWhereLinuxInstallsThem) {
    for (const auto& place : kPlaces) {
        for (const std::string tool : {"codex", "claude"}) {
            SCOPED_TRACE(std::string(place.name) + ", " + tool);
            ToolHome h;
            std::string expected = place.install(h, tool);
            auto& platform = h.t.platform;
            std::string state = h.home() + "/Library/Application Support/Velmora";
            if (tool == "codex") {
                EXPECT_EQ(codexExecutableLocation(platform), expected) << "chat and sign-in";
                VelmoraCodexTaskBridge bridge(platform, state + "/codex-task.json", {});
                EXPECT_EQ(bridge.codexExecutableURL(), expected) << "tasks";
            } else {
                EXPECT_EQ(claudeExecutableLocation(platform), expected) << "chat and sign-in";
                VelmoraClaudeTaskBridge bridge(platform, state + "/claude-task.json", "http://127.0.0.1:9", {});
                EXPECT_EQ(bridge.claudeExecutableURL(), expected) << "tasks";
            }
        }
    }
}

TEST(ToolDiscovery, TheFixedLocationsComeFirstAndNothingElseIsFound) {
    ToolHome h;
    EXPECT_EQ(claudeExecutableLocation(h.t.platform), std::nullopt);
    h.install(h.home() + "/.npm-global/bin", "claude");
    std::string fixed = h.install(h.home() + "/.local/bin", "claude");
    EXPECT_EQ(claudeExecutableLocation(h.t.platform), fixed);
}

TEST(ToolDiscovery, TheMembersPathAndTheLoginShellsComeBeforeTheGuessedFolders) {
    ToolHome h;
    h.install(h.home() + "/.npm-global/bin", "claude");
    h.install(h.home() + "/.linuxbrew/bin", "claude");
    h.loginShellPath(h.home() + "/profile-only/bin");
    std::string login = h.install(h.home() + "/profile-only/bin", "claude");
    EXPECT_EQ(claudeExecutableLocation(h.t.platform), login);
    std::string own = h.install(h.home() + "/own/bin", "claude");
    h.t.environment.set("PATH", h.home() + "/own/bin:/usr/bin:/bin");
    EXPECT_EQ(claudeExecutableLocation(h.t.platform), own);
}

// Outside the home folder a tool receives the member's sign-ins and access
// pass only when nobody but root and the member can replace it; otherwise the
// lookup goes on to the member's own copy.
TEST(ToolDiscovery, AToolOutsideTheHomeThatAnotherUserCouldReplaceIsPassedOver) {
    struct Case {
        const char* name;
        // Changes the folder `bin` outside the home or the tool in it.
        std::function<void(ToolHome&, const std::string& bin)> change;
        bool taken;
        bool asRootOnly = false;
    };
    namespace fs = std::filesystem;
    const Case cases[] = {
        {"a folder of the member's", [](ToolHome&, const std::string&) {}, true},
        {"reached through a link in the home", [](ToolHome& h, const std::string& bin) {
             fs::create_directories(h.home() + "/.local/bin");
             fs::create_symlink(bin + "/claude", h.home() + "/.local/bin/claude");
         }, true},
        {"a group-writable folder", [](ToolHome&, const std::string& bin) { ::chmod(bin.c_str(), 0775); }, false},
        {"a group-writable folder above it",
         [](ToolHome&, const std::string& bin) { ::chmod(fs::path(bin).parent_path().c_str(), 0775); }, false},
        {"a tool others may write", [](ToolHome&, const std::string& bin) { ::chmod((bin + "/claude").c_str(), 0757); }, false},
        {"a link in the home into a group-writable folder", [](ToolHome& h, const std::string& bin) {
             fs::create_directories(h.home() + "/.local/bin");
             fs::create_symlink(bin + "/claude", h.home() + "/.local/bin/claude");
             ::chmod(bin.c_str(), 0770);
         }, false},
        {"a folder another user owns", [](ToolHome&, const std::string& bin) { ASSERT_EQ(::chown(bin.c_str(), 54321, 54321), 0); },
         false, true},
        {"a tool another user owns",
         [](ToolHome&, const std::string& bin) { ASSERT_EQ(::chown((bin + "/claude").c_str(), 54321, 54321), 0); }, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRootOnly && ::geteuid() != 0) continue;
        ToolHome h;
        testing::TempDirectory outside;
        std::string bin = outside.path() + "/opt/bin";
        testing::writeFile(bin + "/claude", "#!/bin/sh\nexit 0\n", true);
        ::chmod(bin.c_str(), 0755);
        ::chmod((outside.path() + "/opt").c_str(), 0755);
        ::chmod((bin + "/claude").c_str(), 0755);
        std::string own = h.install(h.home() + "/.npm-global/bin", "claude");
        h.t.environment.set("PATH", bin + ":/usr/bin:/bin");
        c.change(h, bin);
        auto found = claudeExecutableLocation(h.t.platform);
        ASSERT_TRUE(found);
        if (c.taken) {
            EXPECT_NE(*found, own);
        } else {
            EXPECT_EQ(*found, own);
        }
        VelmoraClaudeTaskBridge bridge(h.t.platform, h.home() + "/claude-task.json", "http://127.0.0.1:9", {});
        EXPECT_EQ(bridge.claudeExecutableURL(), *found) << "tasks";
    }
}

TEST(ToolDiscovery, ChatFindsClaudeCodeUnderAnNpmPrefixAndRunsItWithItsFolderOnPath) {
    ToolHome h;
    ClaudeHome claude{h.t};
    claude.scenario("normal");
    std::string found = h.install(h.home() + "/.npm-global/bin", "claude");
    auto engine = VelmoraClaudeSubscription::create(h.t.platform);
    EXPECT_EQ(engine->perform("status", json::object())["state"], "ready");
    engine->stop();
    ASSERT_EQ(claude.launches().size(), 1u);
    std::string path = claude.launches()[0]["environment"]["PATH"];
    EXPECT_TRUE(path.ends_with(":" + h.home() + "/.npm-global/bin")) << path;
    EXPECT_TRUE(testing::waitUntil([&] { return engine->idle() && claude.nothingLeft(); }, 60));
}

// The login shell hangs; it records its own pid and a child's.
struct HangingLoginShell : ToolHome {
    HangingLoginShell() {
        testing::writeFile(home() + "/login-shell",
                           "#!/bin/sh\necho $$ > '" + pids() + "'\nsleep 1000 &\necho $! >> '" + pids() + "'\nwait\n",
                           true);
    }
    std::string pids() const { return home() + "/shell-pids"; }
    bool started() const { return testing::recordedPids(pids()).size() >= 2; }
    bool nothingLeft() const {
        auto recorded = testing::recordedPids(pids());
        if (recorded.size() < 2) return false;
        for (pid_t pid : recorded) {
            if (!testing::processGone(pid)) return false;
        }
        return true;
    }
};

TEST(ToolDiscovery, AHangingLoginShellNeverHoldsUpTheMainThreadAndIsEnded) {
    HangingLoginShell h;
    std::optional<std::string> found = "unset";
    auto before = std::chrono::steady_clock::now();
    h.t.onMain([&] { found = claudeExecutableLocation(h.t.platform); });
    // The shell is given up on at its deadline; the main thread came back
    // before that, while it still runs.
    ASSERT_TRUE(testing::waitUntil([&] { return h.started(); }, 60));
    EXPECT_FALSE(h.nothingLeft()) << "the main thread waited for the login shell ("
                                  << testing::secondsSince(before) << " s)";
    EXPECT_EQ(found, std::nullopt);
    // Off the main thread a lookup waits for the reading under way, which gives up at its deadline.
    EXPECT_EQ(claudeExecutableLocation(h.t.platform), std::nullopt);
    EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }, 60)) << "the login shell or its child outlived it";
}

TEST(ToolDiscovery, AHangingLoginShellOffTheMainThreadGivesUpAndIsEnded) {
    HangingLoginShell h;
    EXPECT_EQ(readLoginShellPath(h.t.processes, h.home() + "/login-shell", h.t.environment.all(),
                                 std::chrono::milliseconds(300)),
              std::nullopt);
    EXPECT_TRUE(testing::waitUntil([&] { return h.nothingLeft(); }, 60)) << "the login shell or its child outlived it";
}

TEST(ToolDiscovery, SignInFindsClaudeCodeOnTheLoginShellPathAndLeavesTheBrowserToIt) {
    ToolHome h;
    ClaudeHome claude{h.t};
    claude.scenario("free");
    h.loginShellPath(h.home() + "/profile-only/bin");
    h.install(h.home() + "/profile-only/bin", "claude");
    h.t.environment.set("DISPLAY", ":77");
    h.t.environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    // A browser that records what it was asked to open.
    const std::string opened = h.home() + "/opened";
    testing::writeFile(h.home() + "/browser", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n", true);
    h.t.environment.set("BROWSER", h.home() + "/browser");
    bool shown = false;
    VelmoraClaudeOnboarding flow(h.t.platform, {}, [&](const std::string&) { shown = true; });
    EXPECT_EQ(flow.perform("start"), (json{{"status", "pending"}}));
    EXPECT_TRUE(testing::waitUntil([&] { return testing::fileExists(claude.folder() + "/fake-login-pid"); }, 60));
    // A whole line: the file shows before the browser has written to it.
    EXPECT_TRUE(testing::waitUntil([&] { return testing::fileExists(opened) && testing::readFile(opened).find('\n') != std::string::npos; }, 60));

    json login;
    for (const auto& launch : claude.launches()) {
        if (launch["arguments"].size() == 5 && launch["arguments"][2] == "auth") login = launch;
    }
    ASSERT_TRUE(login.is_object());
    EXPECT_EQ(login["environment"].value("DISPLAY", ""), ":77");
    EXPECT_EQ(login["environment"].value("DBUS_SESSION_BUS_ADDRESS", ""), "unix:path=/run/user/1000/bus");
    EXPECT_EQ(login["environment"].value("BROWSER", ""), h.home() + "/browser");
    EXPECT_FALSE(login["environment"].contains("WAYLAND_DISPLAY"));
    // The chat client that checked the subscription did not get the session.
    EXPECT_FALSE(claude.launches()[0]["environment"].contains("DISPLAY"));

    flow.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return claude.nothingLeft(); }, 60));
    // Only Claude Code's own page, with its local callback, was opened; the
    // printed manual-code address was neither opened nor shown.
    std::string pages = testing::readFile(opened);
    EXPECT_NE(pages.find("redirect_uri=http%3A%2F%2Flocalhost"), std::string::npos) << pages;
    EXPECT_EQ(pages.find("platform.claude.com"), std::string::npos) << pages;
    EXPECT_TRUE(h.t.applications.events().empty());
    EXPECT_FALSE(shown);
}

TEST(ToolDiscovery, WithoutABrowserTheSignInShowsThePrintedAddressAndPassesOnThePastedCode) {
    ToolHome h;
    ClaudeHome claude{h.t};
    claude.scenario("free");
    h.install(h.home() + "/.local/bin", "claude");
    std::mutex mutex;
    std::vector<std::string> shown;
    VelmoraClaudeOnboarding flow(h.t.platform, {}, [&](const std::string& address) {
        std::lock_guard lock(mutex);
        shown.push_back(address);
    });
    EXPECT_FALSE(flow.submitCode("early")) << "no login runs yet";
    EXPECT_EQ(flow.perform("start"), (json{{"status", "pending"}}));
    EXPECT_TRUE(testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !shown.empty();
    }, 60));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find("redirect_uri=https%3A%2F%2Fplatform.claude.com"), std::string::npos) << shown[0];
    }
    EXPECT_FALSE(flow.submitCode("two\nlines"));
    EXPECT_TRUE(flow.submitCode("pasted-code#state"));
    EXPECT_TRUE(testing::waitUntil([&] {
        for (const auto& entry : claude.transcript()) {
            if (entry.value("login", false) && entry["received"] == "pasted-code#state") return true;
        }
        return false;
    }, 60));
    flow.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return claude.nothingLeft(); }, 60));
    EXPECT_TRUE(h.t.applications.events().empty());
}

TEST(PrintedSignInURL, HandsOutOnlyTheFirstCompleteAddressOnTheToolsHosts) {
    struct Case {
        std::vector<std::string> chunks;
        std::optional<std::string> opened;
    };
    const Case cases[] = {
        {{"Visit https://claude.ai/oauth/authorize?x=1\n"}, "https://claude.ai/oauth/authorize?x=1"},
        {{"Visit https://cla", "ude.ai/oauth?x=1", " to continue"}, "https://claude.ai/oauth?x=1"},
        {{"go to https://console.anthropic.com/oauth/code), then\n"}, "https://console.anthropic.com/oauth/code"},
        {{"http://claude.ai/oauth\n"}, std::nullopt},
        {{"https://evil.example/claude.ai\n"}, std::nullopt},
        {{"https://claude.ai:8443/oauth\n"}, std::nullopt},
        {{"https://someone@claude.ai/oauth\n"}, std::nullopt},
        {{"https://claude.ai/oauth-without-end"}, std::nullopt},
        {{"https://evil.example/x https://claude.ai/a\n"}, "https://claude.ai/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        PrintedSignInURL printed(claudeSignInHosts());
        std::optional<std::string> opened;
        for (const auto& chunk : c.chunks) {
            if (auto url = printed.feed(chunk)) {
                EXPECT_FALSE(opened) << "handed out twice";
                opened = url;
            }
        }
        EXPECT_EQ(opened, c.opened);
        if (c.opened) {
            EXPECT_EQ(printed.feed("https://claude.ai/later\n"), std::nullopt) << "only one address is ever handed out";
        }
    }
}

// A launch that fails with an exception other than Error (out of memory,
// say) ends the reading: the next look-up reads again instead of waiting for
// a reading nobody is doing.
TEST(LoginShellPathCache, AReadingEndedByAnyExceptionIsTriedAgain) {
    class FailingProcesses final : public Processes {
    public:
        std::shared_ptr<ChildProcess> launch(const ProcessSpec&, ProcessCallbacks) override {
            ++launches;
            throw std::runtime_error("no memory for a process");
        }
        std::atomic<int> launches{0};
    } processes;
    ToolHome h;
    auto cache = std::make_shared<LoginShellPathCache>();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_THROW(cache->folders(h.t.dispatch, processes, h.t.environment, h.t.clock), std::runtime_error);
        EXPECT_EQ(processes.launches, attempt);
    }
}

}  // namespace
}  // namespace velmora
