#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "support/ResourceCounts.hpp"
#include "remote/RuntimeReadiness.hpp"
#include "remote/TextWebSocket.hpp"
#include "remote/VelmoraLocalRuntime.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::TestPlatform;

const std::string kFakePallas = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_pallas";

// A home with Pallas installed as ~/.local/bin/pallas, a link to the fake.
struct Home {
    TestPlatform t;
    std::string pallas = t.homePath() + "/.local/bin/pallas";
    std::string pidFile = t.homePath() + "/pallas.pid";

    Home() {
        std::filesystem::create_directories(t.homePath() + "/.local/bin");
        std::filesystem::create_symlink(kFakePallas, pallas);
        t.environment.set("FAKE_PALLAS_PID_FILE", pidFile);
    }
    // Written by the runtime once it has set itself up, a moment after `start` returned.
    pid_t pallasPid() const {
        EXPECT_TRUE(testing::waitUntil([&] { return !testing::readFile(pidFile).empty(); }, 60));
        return std::stoi(testing::readFile(pidFile));
    }
    nlohmann::json record(const VelmoraLocalRuntime& runtime) const {
        return nlohmann::json::parse(testing::readFile(runtime.runtimeRecordURL()));
    }
};

// What the runtime's hooks received.
struct Hooks {
    std::mutex mutex;
    std::vector<std::string> ready;
    std::vector<std::string> exits;

    VelmoraLocalRuntime::ReadyHandler onReady() {
        return [this](const std::string& url) {
            std::lock_guard lock(mutex);
            ready.push_back(url);
        };
    }
    VelmoraLocalRuntime::ExitHandler onExit() {
        return [this](const std::string& message) {
            std::lock_guard lock(mutex);
            exits.push_back(message);
        };
    }
    std::vector<std::string> readyURLs() {
        std::lock_guard lock(mutex);
        return ready;
    }
    std::vector<std::string> exitMessages() {
        std::lock_guard lock(mutex);
        return exits;
    }
};

TEST(VelmoraLocalRuntime, LaunchesPallasAndHandsOverItsGatewayOnce) {
    Home home;
    home.t.environment.set("FAKE_PALLAS_SPLIT", "1");
    home.t.environment.set("FAKE_PALLAS_DELAY_MS", "200");
    int threads = testing::threadCount();
    int descriptors = testing::descriptorCount();
    Hooks hooks;
    {
        VelmoraLocalRuntime runtime(home.t.platform);
        runtime.start("vlm_guest_pass", hooks.onReady(), hooks.onExit());
        ASSERT_TRUE(runtime.hasProcess());
        pid_t pid = home.pallasPid();
        runtime.start("vlm_guest_pass", hooks.onReady(), hooks.onExit());  // already running: nothing happens
        EXPECT_EQ(home.pallasPid(), pid);

        // Written off the caller's thread once the launcher has handed over.
        ASSERT_TRUE(testing::waitUntil([&] { return testing::fileExists(runtime.runtimeRecordURL()); }));
        auto record = home.record(runtime);
        EXPECT_EQ(record["pid"], pid);
        EXPECT_EQ(record["executablePath"], std::filesystem::canonical(kFakePallas).string());
        EXPECT_EQ(record["commandLine"], home.pallas + " --provider custom:velmora -m velmora-high serve --host "
                                                       "127.0.0.1 --port 0");
        EXPECT_EQ(testing::fileMode(runtime.runtimeRecordURL()), 0600u);

        ASSERT_TRUE(testing::waitUntil([&] { return !hooks.readyURLs().empty(); }));
        std::string url = hooks.readyURLs()[0];
        const std::string prefix = "ws://127.0.0.1:";
        ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
        auto token = url.substr(url.find("/api/ws?token=") + 14);
        EXPECT_EQ(token.size(), 43u) << url;

        {
            // The gateway takes the session token the runtime was given.
            TextWebSocket gateway(home.t.platform, url);
            std::mutex mutex;
            std::string reply;
            gateway.onText = [&](const std::string& text) {
                std::lock_guard lock(mutex);
                reply = text;
            };
            gateway.start();
            gateway.send("hello");
            EXPECT_TRUE(testing::waitUntil([&] {
                std::lock_guard lock(mutex);
                return reply == "pallas:hello";
            }));
            gateway.stop("");
        }

        runtime.stop();
        EXPECT_FALSE(runtime.hasProcess());
        ASSERT_TRUE(testing::waitUntil([&] { return !hooks.exitMessages().empty(); }));
        EXPECT_EQ(hooks.exitMessages(), std::vector<std::string>{"The local Velmora host stopped (15)."});
        EXPECT_FALSE(testing::fileExists(runtime.runtimeRecordURL()));
        EXPECT_TRUE(testing::waitUntilGone(pid));
    }
    EXPECT_EQ(hooks.readyURLs().size(), 1u);
    EXPECT_TRUE(testing::backTo(threads, descriptors))
        << testing::threadCount() << " threads, " << testing::descriptorCount() << " descriptors";
}

// The readiness line is the last output and its line break never comes.
TEST(VelmoraLocalRuntime, TakesAReadinessLineThatEndsTheOutputOnceItGoesQuiet) {
    Home home;
    home.t.environment.set("FAKE_PALLAS_NO_LINE_BREAK", "1");
    Hooks hooks;
    VelmoraLocalRuntime runtime(home.t.platform);
    runtime.start("vlm_guest_pass", hooks.onReady(), hooks.onExit());
    pid_t pid = home.pallasPid();
    ASSERT_TRUE(testing::waitUntil([&] { return !hooks.readyURLs().empty(); }));
    EXPECT_EQ(hooks.readyURLs()[0].rfind("ws://127.0.0.1:", 0), 0u) << hooks.readyURLs()[0];
    runtime.stop();
    EXPECT_TRUE(testing::waitUntilGone(pid));
    EXPECT_EQ(hooks.readyURLs().size(), 1u);
}

TEST(VelmoraLocalRuntime, EndsARuntimeThatIgnoresSIGTERM) {
    Home home;
    home.t.environment.set("FAKE_PALLAS_IGNORE_TERM", "1");
    VelmoraLocalRuntime::Timing timing;
    timing.killGrace = 0.3;

    Hooks stopped;
    VelmoraLocalRuntime runtime(home.t.platform, timing);
    runtime.start("pass", stopped.onReady(), stopped.onExit());
    ASSERT_TRUE(testing::waitUntil([&] { return !stopped.readyURLs().empty(); }));
    runtime.stop();  // returns at once; SIGKILL follows
    ASSERT_TRUE(testing::waitUntil([&] { return !stopped.exitMessages().empty(); }));
    EXPECT_EQ(stopped.exitMessages()[0], "The local Velmora host stopped (9).");

    // When quitting, the exit handling has run by the time stopAndWait returns.
    Hooks quitting;
    std::filesystem::remove(home.pidFile);
    runtime.start("pass", quitting.onReady(), quitting.onExit());
    pid_t pid = home.pallasPid();
    runtime.stopAndWait();
    EXPECT_EQ(quitting.exitMessages(), std::vector<std::string>{"The local Velmora host stopped (9)."});
    EXPECT_FALSE(testing::fileExists(runtime.runtimeRecordURL()));
    EXPECT_TRUE(testing::waitUntilGone(pid));
}

TEST(VelmoraLocalRuntime, LaunchFailureLeavesNoRecord) {
    Home home;
    std::filesystem::remove(home.pallas);
    testing::writeFile(home.pallas, "#!/nonexistent/interpreter\n", true);
    VelmoraLocalRuntime runtime(home.t.platform);
    Hooks hooks;
    EXPECT_THROW(runtime.start("pass", hooks.onReady(), hooks.onExit()), Error);
    EXPECT_FALSE(runtime.hasProcess());
    EXPECT_FALSE(testing::fileExists(runtime.runtimeRecordURL()));
}

TEST(VelmoraLocalRuntime, ReportsAMissingRuntime) {
    if (testing::fileExists("/opt/homebrew/bin/pallas") || testing::fileExists("/usr/local/bin/pallas")) {
        GTEST_SKIP() << "Pallas is installed on this machine";
    }
    TestPlatform t;
    VelmoraLocalRuntime runtime(t.platform);
    EXPECT_FALSE(runtime.executablePath());
    try {
        runtime.start("pass", nullptr, nullptr);
        FAIL() << "started without Pallas";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error("VelmoraBarRemote", 1, "Zovovud components are not installed"));
    }
}

TEST(RuntimeReadiness, FindsTheFirstReadinessLineWithinTheWindow) {
    const std::string token = "T";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;  // one entry per chunk: the URL given then, or ""
        // The URL given when the output then goes quiet, or "".
        std::string quiet;
    };
    const std::string far(RuntimeReadiness::kWindow, 'x');
    const Case cases[] = {
        {"split across chunks", {"boot\nPALLAS_DASH", "BOARD_READY  po", "rt=4711\n"}, {"", "", "ws://127.0.0.1:4711/api/ws?token=T"}},
        {"backend line, then nothing more", {"PALLAS_BACKEND_READY\tport=80\n", "PALLAS_BACKEND_READY port=81\n"},
         {"ws://127.0.0.1:80/api/ws?token=T", ""}},
        {"marker without a port, then a real one", {"PALLAS_BACKEND_READY soon\n", "PALLAS_DASHBOARD_READY port=9\n"},
         {"", "ws://127.0.0.1:9/api/ws?token=T"}},
        {"more than the window back", {"PALLAS_DASHBOARD_READY port=1\n" + far, "PALLAS_DASHBOARD_READY port=2\n"},
         {"", "ws://127.0.0.1:2/api/ws?token=T"}},
        {"no space before port", {"PALLAS_DASHBOARD_READYport=1\n"}, {""}},
        {"port out of range", {"PALLAS_DASHBOARD_READY port=70000\n"}, {""}},
        {"read ends inside the port", {"PALLAS_BACKEND_READY port=47", "11\n"}, {"", "ws://127.0.0.1:4711/api/ws?token=T"}},
        {"port ends the output", {"PALLAS_BACKEND_READY port=47", "11"}, {"", ""}, "ws://127.0.0.1:4711/api/ws?token=T"},
        {"marker ends the output", {"PALLAS_BACKEND_READY port="}, {""}, ""},
        {"port past the range ends the output", {"PALLAS_BACKEND_READY port=470000"}, {""}, ""},
        {"port ends the line", {"PALLAS_BACKEND_READY port=4711", "\r\n"}, {"", "ws://127.0.0.1:4711/api/ws?token=T"}},
        {"read splits a character", {"\xC3", "\xA9 PALLAS_BACKEND_READY port=5\n"}, {"", "ws://127.0.0.1:5/api/ws?token=T"}},
        {"read splits a four-byte character", {"\xF0\x9F\x98", "\x80 PALLAS_BACKEND_READY port=6\n"},
         {"", "ws://127.0.0.1:6/api/ws?token=T"}},
        {"bytes that are not UTF-8 are dropped", {"\xFF PALLAS_BACKEND_READY port=7\n", "PALLAS_BACKEND_READY port=8\n"},
         {"", "ws://127.0.0.1:8/api/ws?token=T"}},
    };
    for (const auto& c : cases) {
        RuntimeReadiness readiness(token);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(readiness.consume(c.chunks[i]).value_or(""), c.expected[i]) << c.name << " chunk " << i;
        }
        EXPECT_EQ(readiness.settle().value_or(""), c.quiet) << c.name;
        EXPECT_FALSE(readiness.settle()) << c.name;
    }
}

TEST(IsOwnedVelmoraBarRuntime, RequiresOurArgumentsAndOurExecutable) {
    TestPlatform t;
    const std::string args = " --provider custom:velmora -m velmora-high serve --host 127.0.0.1 --port 0";
    const std::string launcher = "/home/m/.local/bin/pallas" + args;
    const std::string agent = "/home/m/.pallas/pallas-agent/pallas" + args;
    struct Case {
        const char* name;
        std::string command;
        std::string path;
        std::optional<std::string> recorded;
        bool owned;
    };
    const Case cases[] = {
        {"recorded path, no command line", "/opt/p/pallas" + args + "\n", "/opt/p/pallas", std::nullopt, true},
        {"path resolved from a link", std::filesystem::canonical(kFakePallas).string() + args, t.homePath() + "/link",
         std::nullopt, true},
        {"agent path", agent, "/elsewhere/pallas", std::nullopt, true},
        {"other path", "/opt/q/pallas" + args, "/opt/p/pallas", std::nullopt, false},
        {"without -m velmora-high", "/opt/p/pallas --provider custom:velmora serve --host 127.0.0.1 --port 0",
         "/opt/p/pallas", std::nullopt, false},
        {"same command line as recorded", launcher, "/x", launcher + " ", true},
        {"launcher handed over to the agent", agent, "/x", launcher, true},
        {"different recorded command line", agent, "/x", "/opt/other" + args, false},
    };
    std::filesystem::create_symlink(kFakePallas, t.homePath() + "/link");
    for (const auto& c : cases) {
        EXPECT_EQ(isOwnedVelmoraBarRuntime(c.command, c.path, c.recorded, t.files), c.owned) << c.name;
    }
}

// Launches another program in place of one executable.
class RedirectingProcesses final : public Processes {
public:
    RedirectingProcesses(Processes& real, std::string from, std::string to)
        : real_(real), from_(std::move(from)), to_(std::move(to)) {}
    std::shared_ptr<ChildProcess> launch(const ProcessSpec& spec, ProcessCallbacks callbacks) override {
        ProcessSpec changed = spec;
        if (changed.executable == from_) changed.executable = to_;
        return real_.launch(changed, std::move(callbacks));
    }

private:
    Processes& real_;
    std::string from_, to_;
};

// `start` runs on the main thread: a process list that never answers costs
// it about a second per call and a few seconds in all, and is killed.
TEST(VelmoraLocalRuntime, GivesUpOnAProcessListThatDoesNotAnswer) {
    TestPlatform t;
    std::string pids = t.homePath() + "/ps.pids";
    std::string hung = t.homePath() + "/hung-ps";
    testing::writeFile(hung, "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 600\n", true);
    RedirectingProcesses processes(t.processes, "/bin/ps", hung);
    Platform platform{t.dispatch, t.clock, processes, t.files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config};
    VelmoraLocalRuntime runtime(platform);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.processCommand(::getpid()), "");
    EXPECT_EQ(runtime.awaitRuntimeCommand(::getpid()), std::nullopt);
    // Ten seconds per call and twenty tries took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    std::istringstream launched(testing::readFile(pids));
    int count = 0;
    for (pid_t pid; launched >> pid; ++count) EXPECT_TRUE(testing::waitUntilGone(pid)) << pid << " was left running";
    EXPECT_GE(count, 1);
}

}  // namespace
}  // namespace velmora
