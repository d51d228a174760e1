#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>

#include "support/ChatTestSupport.hpp"
#include "chat/JsonRpcChild.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::CodexHome;
using testing::kFakeCodex;
using testing::TestPlatform;
using Kind = JsonRpcChild::Outcome::Kind;
using namespace std::chrono_literals;

// Reaped: no such process any more, not even a zombie (the child is ours).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The fake Codex as a plain JSON-RPC child in a private folder, with its
// standard error collected under the child's lock.
struct Child {
    explicit Child(TestPlatform& t, const std::string& scenario = "normal",
                   JsonRpcChild::Options options = JsonRpcChild::Options(), std::size_t bufferLimit = 0)
        : codex(t),
          child(t.processes, t.files,
                JsonRpcChild::Handlers{
                    [this](const std::string& method, const json&) { notifications.push_back(method); },
                    [](const std::string& method, const json&) { return json{{"result", {{"seen", method}}}}; },
                    {},
                    [this](std::string_view chunk) { standardError.append(chunk); }},
                options) {
        codex.scenario(scenario);
        JsonLineProcess::Options launch;
        launch.spec.executable = kFakeCodex;
        launch.spec.arguments = {"-c", "", "app-server", "--stdio"};
        launch.spec.environment = EnvironmentMap{{"HOME", t.homePath()}, {"ONLY", "this"}};
        launch.privateDirectory = folder();
        launch.bufferLimit = bufferLimit;
        child.launch(std::move(launch));
    }
    std::string folder() const { return codex.temporaryFolder() + "/velmora-layer-test"; }
    pid_t pid() const { return codex.launches().at(0)["pid"].get<pid_t>(); }
    std::string errors() {
        auto lock = child.process().lock();
        return standardError;
    }

    CodexHome codex;
    std::vector<std::string> notifications;  // guarded by the child's lock
    std::string standardError;               // guarded by the child's lock
    JsonRpcChild child;
};

TEST(JsonRpcChild, LaunchesExactlyAndEndsWithItsPrivateFolder) {
    TestPlatform t;
    Child c(t);
    auto reply = c.child.request("initialize", json{{"clientInfo", {{"name", "test"}}}}, 20s);
    ASSERT_EQ(reply.kind, Kind::reply);
    EXPECT_EQ(reply.result["userAgent"], "fake_codex/1.0");

    auto launch = c.codex.launches().at(0);
    EXPECT_EQ(launch["arguments"], (json{"-c", "", "app-server", "--stdio"}));
    EXPECT_EQ(launch["environment"], (json{{"HOME", t.homePath()}, {"ONLY", "this"}}));
    EXPECT_EQ(launch["cwd"], c.folder());
    struct stat info {};
    ASSERT_EQ(::stat(c.folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Ids count from 1 and nothing else rides along.
    EXPECT_EQ(c.codex.received("initialize").at(0),
              (json{{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "test"}}}}}}));

    c.child.stop();
    EXPECT_EQ(c.child.request("model/list", json::object(), 20s).kind, Kind::stopped);
    ASSERT_TRUE(c.child.waitForExit(20s));
    EXPECT_TRUE(reaped(c.pid()));
    EXPECT_FALSE(std::filesystem::exists(c.folder()));
}

TEST(JsonRpcChild, ReportsWhatBecameOfEachRequest) {
    TestPlatform t;
    Child c(t);
    auto error = c.child.request("no/such/method", json::object(), 20s);
    EXPECT_EQ(error.kind, Kind::error);
    EXPECT_EQ(error.error, "unknown method");
    EXPECT_EQ(c.child.request("test/string-result", json::object(), 20s).kind, Kind::invalidResult);

    // The fake's answer line carries the request's own "id" and our answer.
    auto asked = c.child.request("test/server-request", json::object(), 20s);
    ASSERT_EQ(asked.kind, Kind::reply);
    EXPECT_EQ(asked.result["answer"], (json{{"id", "sr-1"}, {"result", {{"seen", "item/tool/requestUserInput"}}}}));

    // A reply nested past the depth limit is dropped; the plain one after it counts.
    auto deep = c.child.request("test/deep", json::object(), 20s);
    ASSERT_EQ(deep.kind, Kind::reply);
    EXPECT_EQ(deep.result["deep"], false);

    // Without a limit a 3 MB line is one reply.
    auto big = c.child.request("test/big", json::object(), 20s);
    ASSERT_EQ(big.kind, Kind::reply);
    EXPECT_EQ(big.result["text"].get_ref<const std::string&>().size(), 3'000'000u);

    EXPECT_EQ(c.child.request("test/silent", json::object(), 200ms).kind, Kind::timedOut);

    auto exited = c.child.request("test/exit", json::object(), 20s);
    EXPECT_EQ(exited.kind, Kind::exited);
    EXPECT_NE(c.errors().find("fake codex noise on standard error\n"), std::string::npos);
    EXPECT_NE(c.errors().find("dying words\n"), std::string::npos);
    EXPECT_EQ(c.child.request("model/list", json::object(), 20s).kind, Kind::exited);
    c.child.stop();
    ASSERT_TRUE(c.child.waitForExit(20s));
    EXPECT_FALSE(std::filesystem::exists(c.folder()));
}

TEST(JsonRpcChild, AStringResultCanCountAsAnEmptyObject) {
    TestPlatform t;
    JsonRpcChild::Options options;
    options.nonObjectResult = JsonRpcChild::NonObjectResult::emptyObject;
    Child c(t, "normal", options);
    auto reply = c.child.request("test/string-result", json::object(), 20s);
    ASSERT_EQ(reply.kind, Kind::reply);
    EXPECT_EQ(reply.result, json::object());
}

TEST(JsonRpcChild, AWriteTheChildNeverTakesFailsAtItsDeadlineAndStopsIt) {
    TestPlatform t;
    Child c(t);
    EXPECT_EQ(c.child.request("test/pause", json::object(), 100ms).kind, Kind::timedOut);
    // Far more than a pipe holds.
    auto failed = c.child.request("model/list", json{{"padding", std::string(1'000'000, 'p')}}, 1s);
    EXPECT_EQ(failed.kind, Kind::writeFailed);
    ASSERT_TRUE(c.child.waitForExit(20s));
    EXPECT_TRUE(reaped(c.pid()));
    EXPECT_FALSE(std::filesystem::exists(c.folder()));
}

TEST(JsonRpcChild, StopEndsAWaitAtOnceOrOnlyWithTheProcess) {
    for (auto ends : {JsonLineProcess::StopEndsWait::yes, JsonLineProcess::StopEndsWait::no}) {
        TestPlatform t;
        JsonRpcChild::Options options;
        options.stopEndsWait = ends;
        // Ignores SIGTERM: it ends only at the kill, two seconds after stop.
        Child c(t, "stubborn", options);
        auto outcome = std::async(std::launch::async,
                                  [&] { return c.child.request("test/silent", json::object(), 600s); });
        ASSERT_TRUE(testing::waitUntil([&] { return !c.codex.received("test/silent").empty(); }));
        c.child.stop();
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(outcome.get().kind, Kind::stopped);
        if (ends == JsonLineProcess::StopEndsWait::no) {
            // The wait outlasted the stop until the process had been reaped.
            EXPECT_TRUE(reaped(c.pid()));
        }
        ASSERT_TRUE(c.child.waitForExit(20s));
        EXPECT_TRUE(reaped(c.pid()));
        EXPECT_FALSE(std::filesystem::exists(c.folder()));
    }
}

TEST(JsonRpcChild, AFailedLaunchLeavesNoPrivateFolder) {
    TestPlatform t;
    CodexHome codex(t);
    JsonRpcChild child(t.processes, t.files, JsonRpcChild::Handlers{});
    JsonLineProcess::Options launch;
    launch.spec.executable = t.homePath() + "/no-such-program";
    launch.privateDirectory = codex.temporaryFolder() + "/velmora-layer-test";
    EXPECT_THROW(child.launch(std::move(launch)), Error);
    EXPECT_TRUE(std::filesystem::is_empty(codex.temporaryFolder()));
    EXPECT_TRUE(child.waitForExit(0ms));
}

}  // namespace
}  // namespace velmora
