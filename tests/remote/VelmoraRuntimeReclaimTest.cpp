#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "remote/VelmoraLocalRuntime.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::TestPlatform;

const std::string kFakePallas = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_pallas";

struct Home {
    TestPlatform t;
    std::string pallas = t.homePath() + "/.local/bin/pallas";
    Home() {
        std::filesystem::create_directories(t.homePath() + "/.local/bin");
        std::filesystem::create_symlink(kFakePallas, pallas);
    }

    // A Pallas launched by an earlier run of the program.
    std::shared_ptr<ChildProcess> leftOver(bool ignoresTerminate) {
        auto environment = t.environment.all();
        environment["VELMORA_PALLAS_API_KEY"] = "pass";
        environment["PALLAS_DASHBOARD_SESSION_TOKEN"] = std::string(43, 'a');
        environment["PALLAS_ZOVOVUD"] = "1";
        environment["TERMINAL_CWD"] = t.homePath();
        if (ignoresTerminate) environment["FAKE_PALLAS_IGNORE_TERM"] = "1";
        ProcessSpec spec;
        spec.executable = pallas;
        spec.arguments = {"--provider", "custom:velmora", "-m", "velmora-high", "serve", "--host", "127.0.0.1", "--port", "0"};
        spec.environment = environment;
        spec.workingDirectory = t.homePath();
        auto ready = std::make_shared<std::atomic<bool>>(false);
        auto child = t.processes.launch(spec, {[ready](const std::string& chunk, OutputStream) {
                                                   if (chunk.find("READY") != std::string::npos) *ready = true;
                                               },
                                               {}});
        EXPECT_TRUE(testing::waitUntil([&] { return ready->load(); }));
        return child;
    }

    void record(VelmoraLocalRuntime& runtime, pid_t pid) {
        auto command = runtime.awaitRuntimeCommand(pid);
        runtime.writeRuntimeRecord(pid, std::filesystem::canonical(pallas), command);
    }
};

TEST(ReclaimStaleRuntime, RemovesARecordOfNothing) {
    Home home;
    VelmoraLocalRuntime runtime(home.t.platform);
    const std::pair<const char*, std::string> cases[] = {
        {"damaged", "{\"pid\": "},
        {"pid 0", R"({"pid": 0, "executablePath": "/x"})"},
        {"process gone", R"({"pid": 999999999, "executablePath": "/x"})"},
    };
    for (const auto& [name, content] : cases) {
        testing::writeFile(runtime.runtimeRecordURL(), content);
        EXPECT_NO_THROW(runtime.reclaimStaleRuntime()) << name;
        EXPECT_FALSE(testing::fileExists(runtime.runtimeRecordURL())) << name;
    }
}

TEST(ReclaimStaleRuntime, EndsOurLeftOverRuntime) {
    Home home;
    VelmoraLocalRuntime runtime(home.t.platform);
    auto leftOver = home.leftOver(false);
    home.record(runtime, leftOver->pid());
    runtime.reclaimStaleRuntime();
    EXPECT_FALSE(leftOver->isRunning());
    EXPECT_FALSE(testing::fileExists(runtime.runtimeRecordURL()));
}

TEST(ReclaimStaleRuntime, ReportsOurLeftOverThatWillNotEnd) {
    Home home;
    VelmoraLocalRuntime::Timing timing;
    timing.reclaimChecks = 3;
    timing.reclaimCheckInterval = 0.05;
    VelmoraLocalRuntime runtime(home.t.platform, timing);
    auto leftOver = home.leftOver(true);
    home.record(runtime, leftOver->pid());
    try {
        runtime.reclaimStaleRuntime();
        FAIL() << "reclaimed";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error("VelmoraBarRemote", 5, "A previous Zovovud host is still shutting down."));
    }
    EXPECT_TRUE(leftOver->isRunning());
    leftOver->forceTerminate();
}

TEST(ReclaimStaleRuntime, NeverSignalsAProcessThatIsNotProvablyOurs) {
    Home home;
    ProcessSpec sleeper;
    sleeper.executable = "/bin/sleep";
    sleeper.arguments = {"60"};
    auto stranger = home.t.processes.launch(sleeper, {});
    VelmoraLocalRuntime runtime(home.t.platform);
    std::string record = nlohmann::json{{"pid", stranger->pid()}, {"executablePath", "/bin/sleep"}}.dump();
    testing::writeFile(runtime.runtimeRecordURL(), record);
    try {
        runtime.start("pass", nullptr, nullptr);
        FAIL() << "started";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error("VelmoraBarRemote", 4, "A previous Zovovud host could not be identified safely."));
    }
    EXPECT_FALSE(runtime.hasProcess());
    EXPECT_TRUE(stranger->isRunning());
    EXPECT_EQ(testing::readFile(runtime.runtimeRecordURL()), record);
    stranger->forceTerminate();
}

}  // namespace
}  // namespace velmora
