#include <gtest/gtest.h>

#include "app/AppDelegateFixture.hpp"
#include "app/IntegrationStatus.hpp"
#include "platform/Version.hpp"

namespace velmora {
namespace {

using testing::AppDelegateFixture;

// What the page shows for each state, under both answers of the file-system
// probe: "installed" follows the probe in "error" and "checking" only.
enum class Installed { yes, no, probed };

TEST(IntegrationStatus, DescribesEachCodexState) {
    struct Case {
        VelmoraState state;
        Installed installed;
        bool enabled, busy;
        const char* name;
        const char* detail;
    } cases[] = {
        {VelmoraState::working("Turning on…"), Installed::yes, false, true, "working", "Turning on…"},
        {VelmoraState::error("Couldn't check status."), Installed::probed, false, false, "error", "Couldn't check status."},
        {VelmoraState::checking(), Installed::probed, false, true, "checking", "Checking Codex…"},
        {VelmoraState::notInstalled(), Installed::no, false, false, "not-installed", "Set up Codex to use Velmora."},
        {VelmoraState::installing(), Installed::no, false, true, "installing", "Setting up Codex…"},
        {VelmoraState::on(), Installed::yes, true, false, "on", "Velmora is the intelligence layer."},
        {VelmoraState::off(), Installed::yes, false, false, "off", "Using your OpenAI or ChatGPT login."},
    };
    for (const auto& c : cases) {
        for (bool wrapper : {false, true}) {
            bool installed = c.installed == Installed::probed ? wrapper : c.installed == Installed::yes;
            nlohmann::json expected{{"installed", installed}, {"enabled", c.enabled}, {"busy", c.busy},
                                    {"state", c.name},        {"detail", c.detail}};
            EXPECT_EQ(codexStatusValue(c.state, wrapper), expected) << c.name << ", wrapper " << wrapper;
        }
    }
}

TEST(IntegrationStatus, DescribesEachClaudeState) {
    struct Case {
        ClaudeZovovudState state;
        Installed installed;
        bool enabled, busy, managed;
        const char* name;
        const char* detail;
    } cases[] = {
        {ClaudeZovovudState::working("Turning off…"), Installed::yes, false, true, false, "working", "Turning off…"},
        {ClaudeZovovudState::error("Claude Zovovud is not installed."), Installed::probed, false, false, false, "error",
         "Claude Zovovud is not installed."},
        {ClaudeZovovudState::checking(), Installed::probed, false, true, false, "checking", "Checking Claude Zovovud…"},
        {ClaudeZovovudState::notInstalled(), Installed::no, false, false, false, "not-installed",
         "Install Claude Zovovud to use Velmora."},
        {ClaudeZovovudState::on(), Installed::yes, true, false, false, "on", "Velmora is the intelligence layer."},
        {ClaudeZovovudState::off(), Installed::yes, false, false, false, "off", "Using your Claude account."},
        {ClaudeZovovudState::managed(), Installed::yes, false, false, true, "managed", "Managed by your organisation."},
    };
    for (const auto& c : cases) {
        for (bool found : {false, true}) {
            bool installed = c.installed == Installed::probed ? found : c.installed == Installed::yes;
            nlohmann::json expected{{"installed", installed}, {"enabled", c.enabled}, {"busy", c.busy},
                                    {"managed", c.managed},   {"state", c.name},      {"detail", c.detail}};
            EXPECT_EQ(claudeStatusValue(c.state, found), expected) << c.name << ", application found " << found;
        }
    }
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
