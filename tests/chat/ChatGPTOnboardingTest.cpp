#include <signal.h>

#include <gtest/gtest.h>

#include "support/ChatTestSupport.hpp"
#include "chat/VelmoraChatGPTOnboarding.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::TestPlatform;

constexpr const char* kUnavailable = "That sign-in action is unavailable.";
constexpr const char* kCouldNotFinish = "ChatGPT sign-in could not finish. Check that Codex is up to date, then try again.";
constexpr const char* kCancelledOrExpired = "ChatGPT sign-in was cancelled or expired.";
constexpr const char* kUnsupported = "Codex did not return a supported ChatGPT sign-in. Update Codex and try again.";

// The real platform in a temporary HOME with a simulated clock and queues run
// by hand (timers fired by the test), and the fake Codex in a scenario of the
// test's choosing.
struct Harness {
    explicit Harness(const std::string& scenario) {
        codex.scenario(scenario);
        t.environment.set("CODEX_HOME", codex.codexFolder());
    }
    VelmoraChatGPTOnboarding::ExecutableLookup fakeCodex() {
        return [] { return std::optional<std::string>(testing::kFakeCodex); };
    }
    void browserFinishes() const { testing::writeFile(codex.codexFolder() + "/fake-signed-in", "1\n"); }
    // Every launched fake Codex has ended.
    bool allEnded() const {
        return testing::waitUntil([&] { return testing::allLaunchesEnded(codex.launches()); }, 60);
    }

    std::vector<double> timers() { return dispatch.globalQueue().pendingDelays(); }

    TestPlatform t;
    testing::FakeClock clock;
    testing::ManualDispatch dispatch;
    Platform platform{dispatch, clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                      t.webSockets, t.platform.config};
    testing::CodexHome codex{t};
    VelmoraChatGPTOnboarding flow{platform, fakeCodex()};
};

TEST(ChatGPTOnboarding, SignsInThroughTheBrowserAndReportsTheAccount) {
    Harness h("signed-out");
    EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}}));

    json started = h.flow.perform("start");
    EXPECT_EQ(started["status"], "pending");
    EXPECT_EQ(started["authURL"], "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_fake&state=1");
    EXPECT_EQ(h.flow.perform("status"), json({{"status", "pending"}}));
    EXPECT_EQ(h.flow.perform("start"), json({{"status", "pending"}})) << "a pending login is not started twice";

    h.browserFinishes();
    json signedIn = {{"status", "signed-in"}, {"email", "member@example.com"}, {"planType", "plus"}};
    EXPECT_EQ(h.flow.perform("status"), signedIn);
    EXPECT_TRUE(h.allEnded()) << "signed in, the sign-in Codex has nothing left to do";
    EXPECT_TRUE(h.timers().empty()) << "no time limit is left running";

    // One Codex served every call of the login, launched as the sign-in client in the home folder.
    auto launches = h.codex.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["arguments"], json({"-c", "model_provider=\"openai\"", "app-server", "--stdio"}));
    EXPECT_EQ(launches[0]["cwd"], h.t.homePath());
    auto initialize = h.codex.received("initialize");
    ASSERT_EQ(initialize.size(), 1u);
    EXPECT_EQ(initialize[0]["params"]["clientInfo"],
              json({{"name", "velmora_chatgpt_onboarding"}, {"title", "Velmora Zovovud"}, {"version", "1.0"}}));
    EXPECT_EQ(h.codex.received("initialized").size(), 1u);
    for (const auto& read : h.codex.received("account/read")) EXPECT_EQ(read["params"], json({{"refreshToken", false}}));
    auto logins = h.codex.received("account/login/start");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["params"], json({{"type", "chatgpt"}}));

    EXPECT_EQ(h.flow.perform("start"), signedIn);
    EXPECT_EQ(h.codex.launches().size(), 2u);
    EXPECT_TRUE(h.allEnded());
}

TEST(ChatGPTOnboarding, CancelTellsCodexAndForgetsTheLogin) {
    Harness h("signed-out");
    testing::writeFile(h.codex.codexFolder() + "/fake-helper", "1\n");
    h.flow.perform("start");
    EXPECT_EQ(h.flow.perform("cancel"), json({{"status", "signed-out"}}));
    auto cancels = h.codex.received("account/login/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"], json({{"loginId", "login-1"}}));
    EXPECT_TRUE(h.allEnded()) << "cancel drops the client";
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processesStartedFor(h.t.homePath()).empty(); }, 60))
        << "what the sign-in Codex started ended with it";
    EXPECT_TRUE(h.timers().empty());

    EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}}));
    EXPECT_EQ(h.flow.perform("cancel"), json({{"status", "signed-out"}}));
    EXPECT_EQ(h.codex.received("account/login/cancel").size(), 1u) << "nothing pending, nothing to cancel";
}

TEST(ChatGPTOnboarding, ForgetsALoginAfterSixHundredSeconds) {
    Harness h("signed-out");
    h.flow.perform("start");
    h.clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(h.flow.perform("status"), json({{"status", "pending"}}));
    h.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}}));
    EXPECT_EQ(h.codex.launches().size(), 2u) << "the forgotten login's Codex was dropped";

    json again = h.flow.perform("start");
    EXPECT_EQ(again["status"], "pending");
    EXPECT_TRUE(again.contains("authURL"));
    EXPECT_EQ(h.codex.received("account/login/start").size(), 2u);
}

TEST(ChatGPTOnboarding, ALoginIsEndedWhenItsTimeIsUpWithoutAnotherCall) {
    Harness h("signed-out");
    h.flow.perform("start");
    EXPECT_EQ(h.timers(), std::vector<double>{600});
    EXPECT_TRUE(h.dispatch.globalQueue().fireNextDelayed());
    EXPECT_TRUE(h.allEnded()) << "the login's Codex ended on time";
    EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}}));

    // The next login has a time limit of its own.
    EXPECT_EQ(h.flow.perform("start")["status"], "pending");
    EXPECT_EQ(h.timers(), std::vector<double>{600});
}

TEST(ChatGPTOnboarding, AFailedLoginIsReportedOnceAndForgotten) {
    Harness h("login-failed");
    EXPECT_EQ(h.flow.perform("start")["status"], "pending");
    EXPECT_EQ(errorMessage([&] { h.flow.perform("status"); }), kCancelledOrExpired);
    EXPECT_TRUE(h.allEnded());
    EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}}));
}

TEST(ChatGPTOnboarding, RefusesSignInsItCannotHandToTheBrowser) {
    const char* scenarios[] = {
        "auth-url=http://auth.openai.com/oauth/authorize",
        "auth-url=https://auth.openai.com:8443/oauth/authorize",
        "auth-url=https://member@auth.openai.com/oauth/authorize",
        "auth-url=https://member:secret@auth.openai.com/oauth/authorize",
        "auth-url=https://auth.openai.com.example.com/oauth/authorize",
        "auth-url=javascript:alert(1)",
        "auth-url=not an address",
        "no-login-id",
    };
    for (const char* scenario : scenarios) {
        Harness h(scenario);
        EXPECT_EQ(errorMessage([&] { h.flow.perform("start"); }), kUnsupported) << scenario;
        EXPECT_TRUE(h.allEnded()) << scenario;
        EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}})) << scenario;
    }
}

TEST(ChatGPTOnboarding, AcceptsOnlyHttpsAddressesOnOpenAISignInHosts) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"https://auth.openai.com/oauth/authorize?client_id=x&state=y", true},
        {"https://auth0.openai.com/authorize", true},
        {"https://AUTH.openai.com/oauth", true},
        {"https://auth.openai.com", true},
        {"http://auth.openai.com/oauth", false},
        {"https://auth.openai.com:443/oauth", false},
        {"https://user@auth.openai.com/oauth", false},
        {"https://:pw@auth.openai.com/oauth", false},
        {"https://openai.com/oauth", false},
        {"https://evil.example/auth.openai.com", false},
        {"auth.openai.com/oauth", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto accepted = VelmoraChatGPTOnboarding::authorizationURL(c.text);
        EXPECT_EQ(accepted.has_value(), c.accepted) << c.text;
        if (accepted) {
            EXPECT_EQ(*accepted, c.text);
        }
    }
}

TEST(ChatGPTOnboarding, MapsSignInLinksToTheServicePage) {
    const std::string base = "https://service.test";
    EXPECT_EQ(VelmoraChatGPTOnboarding::onboardingURL("velmora://chatgpt?code=0123456789ABCDEF", base),
              "https://service.test/chatgpt?code=0123456789ABCDEF");
    EXPECT_EQ(VelmoraChatGPTOnboarding::onboardingURL("velmora-desktop://claude", base), "https://service.test/claude");
    for (const char* refused : {"velmora://chatgpt?code=0123456789abcdef", "velmora://chatgpt?code=0123456789ABCDE",
                                "velmora://chatgpt?code=0123456789ABCDEF&code=0123456789ABCDEF",
                                "velmora://chatgpt:1?code=0123456789ABCDEF", "velmora://chatgpt/x?code=0123456789ABCDEF"}) {
        EXPECT_EQ(VelmoraChatGPTOnboarding::onboardingURL(refused, base), std::nullopt) << refused;
    }
}

TEST(ChatGPTOnboarding, AnswersWithoutCodexAndRefusesOtherActions) {
    Harness h("signed-out");
    VelmoraChatGPTOnboarding missing(h.platform, [] { return std::optional<std::string>(); });
    EXPECT_EQ(missing.perform("status"), json({{"status", "missing"}}));
    EXPECT_EQ(missing.perform("start"), json({{"status", "missing"}}));
    for (const char* action : {"stop", "", "STATUS"}) {
        EXPECT_EQ(errorMessage([&] { h.flow.perform(action); }), kUnavailable) << action;
    }
    EXPECT_TRUE(h.codex.launches().empty());
}

TEST(ChatGPTOnboarding, CodexFailuresBecomeOneMessage) {
    {
        Harness h("account-error");
        EXPECT_EQ(errorMessage([&] { h.flow.perform("status"); }), kCouldNotFinish);
        EXPECT_TRUE(h.allEnded());
    }
    {
        Harness h("no-init");
        EXPECT_EQ(errorMessage([&] { h.flow.perform("status"); }), kCouldNotFinish);
    }
    {
        Harness h("signed-out");
        std::string notExecutable = h.t.homePath() + "/codex";
        testing::writeFile(notExecutable, "not a program\n");
        VelmoraChatGPTOnboarding broken(h.platform, [&] { return std::optional<std::string>(notExecutable); });
        EXPECT_EQ(errorMessage([&] { broken.perform("start"); }), kCouldNotFinish);
    }
    {
        // Codex ended between two calls: the next one fails and starts afresh after.
        Harness h("signed-out");
        h.flow.perform("start");
        ::kill(h.codex.launches()[0]["pid"].get<pid_t>(), SIGKILL);
        EXPECT_TRUE(h.allEnded());
        EXPECT_EQ(errorMessage([&] { h.flow.perform("status"); }), kCouldNotFinish);
        EXPECT_EQ(h.flow.perform("status"), json({{"status", "signed-out"}}));
    }
}

}  // namespace
}  // namespace velmora
