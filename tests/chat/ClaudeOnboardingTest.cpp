#include <signal.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/ChatTestSupport.hpp"
#include "chat/VelmoraClaudeOnboarding.hpp"
#include "platform/ProxySettings.hpp"
#include "support/FakeTranscript.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::TestPlatform;

const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";
constexpr const char* kUnavailable = "That sign-in action is unavailable.";
constexpr const char* kRequestFailed = "Claude Code could not complete the request. Check sign-in and update Claude Code.";

const json kSignedOut = {{"status", "signed-out"}};
const json kPending = {{"status", "pending"}};
const json kSignedIn = {{"status", "signed-in"}};

// The real platform in a temporary HOME (its TMPDIR inside it) with a
// simulated clock and queues run by hand (timers fired by the test), and the
// fake Claude Code with the test's scenarios.
struct Harness {
    explicit Harness(const std::string& scenario, const std::string& loginScenario = "wait") {
        std::filesystem::create_directories(temporaryFolder());
        t.environment.set("TMPDIR", temporaryFolder());
        testing::writeFile(folder() + "/fake-scenario", scenario + "\n");
        testing::writeFile(folder() + "/fake-login-scenario", loginScenario + "\n");
    }
    std::string temporaryFolder() const { return t.homePath() + "/tmp"; }
    std::string folder() const { return t.homePath() + "/.claude"; }

    std::vector<json> launches() const {
        return testing::transcriptLaunches(testing::readTranscript(folder() + "/fake-transcript.jsonl"));
    }
    std::vector<json> logins() const {
        std::vector<json> found;
        for (const auto& launch : launches()) {
            if (launch["arguments"].size() == 5 && launch["arguments"][2] == "auth") found.push_back(launch);
        }
        return found;
    }
    // The logins launched, once `count` of them have recorded their launch.
    std::vector<json> loginsOnceThere(std::size_t count) const {
        testing::waitUntil([&] { return logins().size() >= count; }, 60);
        return logins();
    }
    static bool alive(const json& launch) { return !testing::processGone(launch["pid"].get<pid_t>()); }
    // Every fake launched so far has ended and no chat folder is left.
    bool nothingLeft() const {
        return testing::waitUntil([&] {
            for (const auto& launch : launches()) {
                if (alive(launch)) return false;
            }
            return std::filesystem::is_empty(temporaryFolder());
        }, 60);
    }

    std::vector<double> timers() { return dispatch.globalQueue().pendingDelays(); }

    TestPlatform t;
    testing::FakeClock clock;
    testing::ManualDispatch dispatch;
    Platform platform{dispatch, clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config};
    VelmoraClaudeOnboarding flow{platform, [] { return std::optional<std::string>(kFakeClaude); }};
};

TEST(ClaudeOnboarding, RunsClaudeCodesLoginUntilASubscriptionShows) {
    Harness h("free", "sign-in");
    EXPECT_EQ(h.flow.perform("status"), kSignedOut);
    EXPECT_TRUE(h.logins().empty());

    EXPECT_EQ(h.flow.perform("start"), kPending);
    auto logins = h.loginsOnceThere(1);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["arguments"], json({"--setting-sources", "", "auth", "login", "--claudeai"}));
    EXPECT_EQ(logins[0]["cwd"], h.temporaryFolder());
    const std::set<std::string> seven = {"HOME", "LANG", "LC_ALL", "LOGNAME", "PATH", "TMPDIR", "USER"};
    for (const auto& [name, value] : logins[0]["environment"].items()) {
        EXPECT_TRUE(seven.count(name) ||
                    std::find(kNetworkVariables.begin(), kNetworkVariables.end(), name) != kNetworkVariables.end())
            << name;
    }
    EXPECT_EQ(logins[0]["environment"]["HOME"], h.t.homePath());
    EXPECT_EQ(logins[0]["environment"]["TMPDIR"], h.temporaryFolder());
    EXPECT_TRUE(logins[0]["environment"].contains("PATH"));

    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(h.folder() + "/fake-signed-in"); }, 60));
    EXPECT_EQ(h.flow.perform("status"), kSignedIn);
    EXPECT_TRUE(h.nothingLeft()) << "signed in: the login process and every chat client ended";
    EXPECT_EQ(h.flow.perform("start"), kSignedIn);
    EXPECT_EQ(h.logins().size(), 1u);
}

TEST(ClaudeOnboarding, AStartWhileTheLoginRunsStartsNoSecondOne) {
    Harness h("free");
    testing::writeFile(h.folder() + "/fake-helper", "1\n");
    EXPECT_EQ(h.flow.perform("start"), kPending);
    EXPECT_EQ(h.flow.perform("start"), kPending);
    EXPECT_EQ(h.flow.perform("status"), kPending);
    auto logins = h.loginsOnceThere(1);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(Harness::alive(logins[0]));

    EXPECT_EQ(h.flow.perform("cancel"), kSignedOut);
    EXPECT_TRUE(h.nothingLeft()) << "cancel ends the login at once";
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesStartedFor(h.t.homePath()).empty(); }, 60))
        << "what the login started ended with it";
    EXPECT_TRUE(h.timers().empty());
    EXPECT_EQ(h.flow.perform("status"), kSignedOut);
}

TEST(ClaudeOnboarding, ALoginIsEndedWhenItsTimeIsUpWithoutAnotherCall) {
    Harness h("free");
    EXPECT_EQ(h.flow.perform("start"), kPending);
    ASSERT_EQ(h.loginsOnceThere(1).size(), 1u);
    EXPECT_EQ(h.timers(), std::vector<double>{600});
    EXPECT_TRUE(h.dispatch.globalQueue().fireNextDelayed());
    EXPECT_TRUE(h.nothingLeft()) << "the login ended on time";
    EXPECT_EQ(h.flow.perform("status"), kSignedOut);
}

TEST(ClaudeOnboarding, EndsALoginOlderThanSixHundredSeconds) {
    Harness h("free");
    EXPECT_EQ(h.flow.perform("start"), kPending);
    ASSERT_EQ(h.loginsOnceThere(1).size(), 1u);
    h.clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(h.flow.perform("status"), kPending);
    h.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.flow.perform("status"), kSignedOut);
    EXPECT_TRUE(h.nothingLeft());

    EXPECT_EQ(h.flow.perform("start"), kPending);
    EXPECT_EQ(h.loginsOnceThere(2).size(), 2u);
    h.flow.reset();
    EXPECT_TRUE(h.nothingLeft());
}

TEST(ClaudeOnboarding, ALoginThatEndsWithoutASubscriptionLeavesTheMemberSignedOut) {
    Harness h("free", "exit");
    EXPECT_EQ(h.flow.perform("start"), kPending);
    auto logins = h.loginsOnceThere(1);
    ASSERT_EQ(logins.size(), 1u);
    ASSERT_TRUE(testing::waitUntil([&] { return !Harness::alive(logins[0]); }, 60));
    EXPECT_EQ(h.flow.perform("status"), kSignedOut);
}

TEST(ClaudeOnboarding, OnlyAClaudeSubscriptionCountsAsSignedIn) {
    const struct {
        const char* scenario;
        json expected;
    } cases[] = {
        {"normal", kSignedIn},
        {"claude-max", kSignedIn},
        {"token-source", kSignedOut},
        {"api-provider", kSignedOut},
        {"free", kSignedOut},
    };
    for (const auto& c : cases) {
        Harness h(c.scenario);
        EXPECT_EQ(h.flow.perform("status"), c.expected) << c.scenario;
        EXPECT_TRUE(h.nothingLeft()) << c.scenario << ": the checking client is stopped";
    }
}

TEST(ClaudeOnboarding, FailuresAndOtherActions) {
    {
        Harness h("init-error");
        EXPECT_EQ(errorMessage([&] { h.flow.perform("status"); }), kRequestFailed);
        EXPECT_TRUE(h.nothingLeft());
    }
    {
        Harness h("normal");
        for (const char* action : {"stop", "", "Start"}) {
            EXPECT_EQ(errorMessage([&] { h.flow.perform(action); }), kUnavailable) << action;
        }
        EXPECT_TRUE(h.launches().empty());
        VelmoraClaudeOnboarding missing(h.platform, [] { return std::optional<std::string>(); });
        EXPECT_EQ(missing.perform("status"), json({{"status", "missing"}}));
        EXPECT_EQ(missing.perform("start"), json({{"status", "missing"}}));
    }
}

TEST(ClaudeOnboarding, ReleasingTheFlowEndsItsLogin) {
    Harness h("free");
    {
        VelmoraClaudeOnboarding flow(h.platform, [] { return std::optional<std::string>(kFakeClaude); });
        EXPECT_EQ(flow.perform("start"), kPending);
        ASSERT_EQ(h.loginsOnceThere(1).size(), 1u);
    }
    EXPECT_TRUE(h.nothingLeft());
}

}  // namespace
}  // namespace velmora
