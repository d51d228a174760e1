#include <gtest/gtest.h>

#include "app/AppDelegateFixture.hpp"
#include "app/IntegrationStatus.hpp"
#include "platform/Version.hpp"

namespace velmora {
namespace {

using testing::AppDelegateFixture;

TEST(IntegrationStatus, DescribesEachCodexState) {
    struct Case {
        VelmoraState state;
        bool wrapper;
        nlohmann::json expected;
    } cases[] = {
        {VelmoraState::working("Turning on…"), false, {{"installed", true}, {"enabled", false}, {"busy", true}, {"state", "working"}, {"detail", "Turning on…"}}},
        {VelmoraState::error("Couldn't check status."), true, {{"installed", true}, {"enabled", false}, {"busy", false}, {"state", "error"}, {"detail", "Couldn't check status."}}},
        {VelmoraState::checking(), false, {{"installed", false}, {"enabled", false}, {"busy", true}, {"state", "checking"}, {"detail", "Checking Codex…"}}},
        {VelmoraState::notInstalled(), true, {{"installed", false}, {"enabled", false}, {"busy", false}, {"state", "not-installed"}, {"detail", "Set up Codex to use Velmora."}}},
        {VelmoraState::installing(), true, {{"installed", false}, {"enabled", false}, {"busy", true}, {"state", "installing"}, {"detail", "Setting up Codex…"}}},
        {VelmoraState::on(), false, {{"installed", true}, {"enabled", true}, {"busy", false}, {"state", "on"}, {"detail", "Velmora is the intelligence layer."}}},
        {VelmoraState::off(), false, {{"installed", true}, {"enabled", false}, {"busy", false}, {"state", "off"}, {"detail", "Using your OpenAI or ChatGPT login."}}},
    };
    for (const auto& c : cases) EXPECT_EQ(codexStatusValue(c.state, c.wrapper), c.expected) << c.expected.dump();
}

TEST(IntegrationStatus, DescribesEachClaudeState) {
    EXPECT_EQ(claudeStatusValue(ClaudeZovovudState::managed(), false),
              (nlohmann::json{{"installed", true}, {"enabled", false}, {"busy", false}, {"managed", true},
                              {"state", "managed"}, {"detail", "Managed by your organisation."}}));
    EXPECT_EQ(claudeStatusValue(ClaudeZovovudState::notInstalled(), true)["detail"], "Install Claude Zovovud to use Velmora.");
    EXPECT_EQ(claudeStatusValue(ClaudeZovovudState::error("x"), true)["installed"], true);
    EXPECT_EQ(claudeStatusValue(ClaudeZovovudState::off(), true)["detail"], "Using your Claude account.");
}

TEST(IntegrationStatus, DocumentProbesTheWrapperAtTheMomentOfTheCall) {
    AppDelegateFixture f;
    nlohmann::json document;
    f.main([&] {
        f.delegate->setState(VelmoraState::error("Couldn't check status."));
        document = f.delegate->zovovudIntegrationStatus();
    });
    EXPECT_EQ(document["schema"], "velmora.zovovud-integrations.v1");
    EXPECT_EQ(document["platform"], "macos");
    EXPECT_EQ(document["version"], kApplicationVersion);
    EXPECT_EQ(document["remote"], (nlohmann::json{{"state", "offline"}, {"detail", ""}}));
    EXPECT_EQ(document["codex"]["installed"], false);
    f.installWrapper();
    f.main([&] { document = f.delegate->zovovudIntegrationStatus(); });
    EXPECT_EQ(document["codex"]["installed"], true);
}

TEST(IntegrationStatus, SettingAnIntegrationAlreadyInPlacePublishesTheUnchangedState) {
    AppDelegateFixture f;
    f.installWrapper();
    f.main([&] { f.delegate->setState(VelmoraState::on()); });
    int before = f.shell.published();
    f.main([&] {
        f.delegate->zovovudSetIntegration("codex", true);
        f.delegate->zovovudSetIntegration("claude", false);  // not installed, nothing to switch off
    });
    EXPECT_EQ(f.shell.published(), before + 2);
    f.main([&] { f.delegate->zovovudSetIntegration("other", true); });
    EXPECT_EQ(f.shell.published(), before + 2);
    EXPECT_EQ(f.current(), VelmoraState::on());
    EXPECT_TRUE(f.wrapperLog().empty());

    // In error, either wish refreshes.
    f.main([&] {
        f.delegate->setState(VelmoraState::error("Couldn't check status."));
        f.delegate->zovovudSetIntegration("codex", false);
    });
    EXPECT_TRUE(f.waitForState(VelmoraState::off()));
}

}  // namespace
}  // namespace velmora
