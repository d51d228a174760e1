#include <gtest/gtest.h>

#include "app/AppDelegateFixture.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace velmora {
namespace {

using testing::AppDelegateFixture;
using K = VelmoraState::Kind;

TEST(CodexStatus, ShowsCheckingThenWhatTheWrapperReports) {
    struct Case {
        const char* name;
        std::vector<std::string> stateFiles;
        VelmoraState expected;
    } cases[] = {
        {"on", {"on"}, VelmoraState::on()},
        {"off", {}, VelmoraState::off()},
        {"failing", {"status-fails"}, VelmoraState::error("Couldn't check status.")},
    };
    for (const auto& c : cases) {
        AppDelegateFixture f;
        f.installWrapper();
        for (const auto& file : c.stateFiles) testing::writeFile(f.wrapperState(file), "");
        f.main([&] { f.delegate->refreshStatus(true); });
        ASSERT_TRUE(f.waitForState(c.expected)) << c.name;
        auto states = f.shell.codexStates();
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states[states.size() - 2], VelmoraState::checking()) << c.name;
    }
}

TEST(CodexStatus, WithoutWrapperShowsNotInstalledAndRunsNothing) {
    AppDelegateFixture f;
    f.main([&] { f.delegate->refreshStatus(false); });
    EXPECT_EQ(f.current(), VelmoraState::notInstalled());
    EXPECT_EQ(f.shell.codexStates(), (std::vector<VelmoraState>{VelmoraState::notInstalled()}));
}

TEST(CodexStatus, ACheckStartedBeforeASwitchNeverOverwritesIt) {
    AppDelegateFixture f;
    f.installWrapper();
    testing::writeFile(f.wrapperState("gate"), "");
    f.main([&] { f.delegate->refreshStatus(true); });
    // The status check is under way (and reports "off" once let go)...
    ASSERT_TRUE(testing::waitUntil([&] { return !f.wrapperLog().empty(); }));
    f.main([&] { f.delegate->performToggle(true); });
    EXPECT_EQ(f.current(), VelmoraState::working("Turning on…"));
    std::remove(f.wrapperState("gate").c_str());
    testing::writeFile(f.wrapperState("open"), "");
    ASSERT_TRUE(f.waitForState(VelmoraState::on()));
    EXPECT_EQ(f.wrapperLog(), (std::vector<std::string>{"status", "on", "status"}));
    // ...and its stale "off" was dropped.
    EXPECT_EQ(f.shell.codexStates(),
              (std::vector<VelmoraState>{VelmoraState::checking(), VelmoraState::working("Turning on…"),
                                         VelmoraState::checking(), VelmoraState::on()}));
}

TEST(CodexSwitch, TurnsOffAndRestartsARunningCodexOnly) {
    AppDelegateFixture f;
    f.installWrapper();
    testing::writeFile(f.wrapperState("on"), "");
    f.main([&] { f.delegate->refreshStatus(true); });
    ASSERT_TRUE(f.waitForState(VelmoraState::on()));
    f.main([&] { f.delegate->toggleCodexTapped(); });
    ASSERT_TRUE(f.waitForState(VelmoraState::off()));
    EXPECT_TRUE(f.t.applications.events().empty()) << "a Codex that was not running was started";

    f.t.applications.addRunning("com.openai.codex", 4242);
    f.t.applications.setLocation("com.openai.codex", "/usr/share/applications/codex.desktop");
    f.main([&] { f.delegate->toggleCodexTapped(); });
    ASSERT_TRUE(f.waitForState(VelmoraState::on()));
    EXPECT_EQ(f.t.applications.events(),
              (std::vector<std::string>{"terminate 4242", "open /usr/share/applications/codex.desktop"}));
}

TEST(CodexSwitch, FailureShowsTheFirst120CharactersOfTheOutput) {
    AppDelegateFixture f;
    f.installWrapper();
    std::string output;
    for (int i = 0; i < 300; ++i) output += "é";
    testing::writeFile(f.wrapperState("on-fails"), output);
    f.main([&] { f.delegate->performToggle(true); });
    std::string first120;
    for (int i = 0; i < 120; ++i) first120 += "é";
    ASSERT_TRUE(f.waitForState(VelmoraState::error("Couldn't switch. " + first120)));
    EXPECT_TRUE(f.t.applications.events().empty());
}

TEST(CodexSwitch, BusyStatesIgnoreClicksAndMenuOpeningRefreshesQuietly) {
    AppDelegateFixture f;
    f.installWrapper();
    for (auto busy : {VelmoraState::installing(), VelmoraState::working("Turning on…"), VelmoraState::checking()}) {
        f.main([&] {
            f.delegate->setState(busy);
            f.delegate->toggleCodexTapped();
            f.delegate->menuWillOpen();
        });
    }
    // Let the work queue finish whatever might have been queued.
    f.main([&] { f.delegate->setState(VelmoraState::error("Couldn't check status.")); });
    EXPECT_TRUE(f.wrapperLog().empty());

    // The opening that shows an error leaves it; the next one checks again.
    auto before = f.shell.codexStates().size();
    f.main([&] { f.delegate->menuWillOpen(); });
    EXPECT_EQ(f.delegate->state(), VelmoraState::error("Couldn't check status."));
    f.main([&] { f.delegate->menuWillOpen(); });
    ASSERT_TRUE(f.waitForState(VelmoraState::off()));
    auto states = f.shell.codexStates();
    EXPECT_EQ(states.size(), before + 1) << "menu opening showed checking";
    EXPECT_EQ(f.wrapperLog(), std::vector<std::string>{"status"});
}

TEST(CodexInstall, RunsTheServedScriptThenSwitchesOn) {
    AppDelegateFixture f;
    std::string script = "mkdir -p \"$HOME/.local/bin\"\ncat > \"$HOME/.local/bin/codex-velmora\" <<'EOS'\n" +
                         std::string(testing::kWrapperScript) + "EOS\nchmod +x \"$HOME/.local/bin/codex-velmora\"\n";
    testing::LoopbackHttpServer server([&](const testing::RecordedRequest& request) {
        if (request.path == "/codex/install.sh") return testing::CannedResponse{200, script};
        return testing::CannedResponse{404, ""};
    });
    f.t.platform.config.serviceBaseURL = server.baseURL();
    f.main([&] {
        f.delegate->refreshStatus(true);
        f.delegate->toggleCodexTapped();  // not installed: installs
    });
    ASSERT_TRUE(f.waitForState(VelmoraState::on()));
    EXPECT_EQ(f.shell.codexStates(),
              (std::vector<VelmoraState>{VelmoraState::notInstalled(), VelmoraState::installing(), VelmoraState::working("Turning on…"),
                                         VelmoraState::checking(), VelmoraState::on()}));
    EXPECT_EQ(f.wrapperLog(), (std::vector<std::string>{"on", "status"}));
}

TEST(CodexInstall, FailureTellsHowToInstallByHand) {
    AppDelegateFixture f;
    testing::LoopbackHttpServer server([](const testing::RecordedRequest&) { return testing::CannedResponse{404, ""}; });
    f.t.platform.config.serviceBaseURL = server.baseURL();
    ::testing::internal::CaptureStdout();
    f.main([&] { f.delegate->installTapped(); });
    bool reached = f.waitForState(VelmoraState::error("Install failed. Try again, or use Terminal: curl -fsSL " +
                                                      server.baseURL() + "/codex/install.sh | bash"));
    std::string diagnostic = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reached);
    EXPECT_NE(diagnostic.find("404"), std::string::npos) << diagnostic;
}

}  // namespace
}  // namespace velmora
