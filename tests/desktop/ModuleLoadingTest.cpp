#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>

#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::processesStartedFor;
using testing::readFile;
using testing::waitUntil;

// The real executable on this display in a temporary HOME, its output kept.
struct RunningApplication {
    explicit RunningApplication(std::vector<std::string> arguments, EnvironmentMap extra = {},
                                const std::vector<std::string>& unset = {}) {
        EnvironmentMap environment = LinuxEnvironment().all();
        environment["HOME"] = home.path();
        environment["VELMORA_SERVICE_URL"] = "http://127.0.0.1:9";
        for (auto& [name, value] : extra) environment[name] = value;
        for (const auto& name : unset) environment.erase(name);
        ProcessSpec spec;
        spec.executable = VELMORA_EXECUTABLE;
        spec.arguments = std::move(arguments);
        spec.environment = environment;
        child = processes.launch(spec, {[this](const std::string& chunk, OutputStream) {
                                            std::lock_guard lock(mutex);
                                            output += chunk;
                                        },
                                        {}});
    }
    ~RunningApplication() {
        if (child && !child->waitForExit(std::chrono::seconds(0))) {
            ::kill(child->pid(), SIGTERM);
            child->waitForExit(std::chrono::seconds(60));
        }
    }
    std::string maps() const { return readFile("/proc/" + std::to_string(child->pid()) + "/maps"); }
    std::string printed() {
        std::lock_guard lock(mutex);
        return output;
    }

    testing::TempDirectory home;
    LinuxProcesses processes;
    std::mutex mutex;
    std::string output;
    std::shared_ptr<ChildProcess> child;
};

TEST(ModuleLoading, TheNormalModeWithADisplayMapsTheToolkitAndHeadlessDoesNot) {
    RunningApplication desktop({});
    EXPECT_TRUE(waitUntil([&] { return desktop.maps().find("libgtk-3") != std::string::npos; }, 60))
        << desktop.printed();
    EXPECT_NE(desktop.maps().find("libvelmora-zovovud-desktop.so"), std::string::npos);

    RunningApplication headless({"--headless"});
    ASSERT_TRUE(waitUntil([&] { return headless.printed().find("codex: ") != std::string::npos; }, 60))
        << headless.printed();
    EXPECT_EQ(headless.maps().find("libgtk-3"), std::string::npos);
    EXPECT_EQ(headless.maps().find("libvelmora-zovovud-desktop"), std::string::npos);
}

TEST(ModuleLoading, TheCredentialHelperLoadsNoToolkitEvenWithADisplay) {
    // The dynamic loader names every library it maps, dlopen'ed ones too.
    RunningApplication helper({}, {{"CLAUDE_HELPER_CONTEXT", "test"},
                                   {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test"},
                                   {"LD_DEBUG", "files"}});
    auto status = helper.child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << helper.printed();
    std::string printed = helper.printed();
    EXPECT_NE(printed.find("vlm_guest_test"), std::string::npos);
    EXPECT_NE(printed.find("file=libc.so.6"), std::string::npos) << "the loader said nothing";
    EXPECT_EQ(printed.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(printed.find("libvelmora-zovovud-desktop"), std::string::npos);
}

TEST(ModuleLoading, HeadlessOnADisplayWithoutASessionBusStartsNoBusThatOutlivesIt) {
    // D-Bus clients start a bus of their own for a display when none is named.
    RunningApplication headless({"--headless"}, {}, {"DBUS_SESSION_BUS_ADDRESS"});
    // The access pass has been looked up (secret-tool) once the remote status is known.
    ASSERT_TRUE(waitUntil([&] { return headless.printed().find("remote: ") != std::string::npos; }, 60))
        << headless.printed();
    ::kill(headless.child->pid(), SIGTERM);
    auto status = headless.child->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << headless.printed();
    // dbus-launch and its daemon would keep the HOME they were started with.
    std::vector<std::string> left;
    for (pid_t pid : processesStartedFor(headless.home.path())) {
        left.push_back(readFile("/proc/" + std::to_string(pid) + "/cmdline"));
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace velmora
