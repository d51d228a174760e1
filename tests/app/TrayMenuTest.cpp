#include <gtest/gtest.h>

#include "app/AppDelegateFixture.hpp"
#include "app/DesktopView.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayMenu.hpp"
#include "app/TrayShell.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using Kind = MenuItemDescription::Kind;
using testing::FakeApplications;
using testing::FakeEnvironment;

// One row of the menu's state table, as a member reads the row.
struct RowCase {
    const char* name;
    VelmoraState codex;
    ClaudeZovovudState claude;
    bool switchOn, switchEnabled, rowAction;
    const char* codexStatus;
    const char* claudeStatus;
    const char* toolTip;
};

const RowCase kRows[] = {
    {"working", VelmoraState::working("Turning on…"), ClaudeZovovudState::working("Turning on…"), true, false, false,
     "Turning on…", "Turning on…", ""},
    {"error", VelmoraState::error("Couldn't check status."), ClaudeZovovudState::error("Couldn't check status."), true,
     true, false, "Try again", "Try again", "Couldn't check status."},
    {"checking", VelmoraState::checking(), ClaudeZovovudState::checking(), true, false, false, "Checking…",
     "Checking…", ""},
    {"notInstalled", VelmoraState::notInstalled(), ClaudeZovovudState::notInstalled(), false, true, false,
     "Use Velmora models in ChatGPT", "Not installed", ""},
    {"on", VelmoraState::on(), ClaudeZovovudState::on(), true, true, true, "Using Velmora models",
     "Using Velmora models", ""},
    {"off", VelmoraState::off(), ClaudeZovovudState::off(), false, true, false, "Use Velmora models in ChatGPT",
     "Use Velmora models in Claude", ""},
};

TEST(TrayMenu, EveryStateShowsItsRowAndKeepsTheSwitchWhereTheStateLeavesItUnchanged) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // The switch was on before: states that leave it unchanged keep it on.
        for (auto [view, status] : {std::pair{codexRowView(row.codex, true), row.codexStatus},
                                    std::pair{claudeRowView(row.claude, true), row.claudeStatus}}) {
            EXPECT_EQ(view.switchOn, row.switchOn);
            EXPECT_EQ(view.switchEnabled, row.switchEnabled);
            EXPECT_EQ(view.rowActionEnabled, row.rowAction);
            EXPECT_EQ(view.iconLit, row.rowAction);
            EXPECT_EQ(view.statusLine, status);
            EXPECT_EQ(view.toolTip, row.toolTip);
        }
    }
    EXPECT_FALSE(codexRowView(VelmoraState::working("x"), false).switchOn);
    EXPECT_EQ(codexRowView(VelmoraState::installing(), true),
              (IntegrationRowView{true, false, "", false, false, "Setting up…"}));
    EXPECT_EQ(claudeRowView(ClaudeZovovudState::managed(), true),
              (IntegrationRowView{false, false, "", false, false, "Managed by your organisation"}));
}

TEST(TrayMenu, ItemsKeepTheirOrderTitlesAndAcceleratorsAndTheErrorTextTakesTheToolTipsPlace) {
    SwitchMemory switches;
    auto items = trayMenuItems({VelmoraState::error("Couldn't switch. boom"), ClaudeZovovudState::on(), {}, {}},
                               RowIcons{"/apps/codex.desktop", ""}, switches);
    std::vector<std::tuple<Kind, std::string, bool, bool, std::string, MenuAction>> read;
    for (const auto& item : items) read.emplace_back(item.kind, item.title, item.visible, item.sensitive, item.accelerator, item.action);
    using A = MenuAction;
    decltype(read) expected = {
        {Kind::status, "", false, false, "", A::none},
        {Kind::action, "Stop", false, false, "", A::stopTasks},
        {Kind::separator, "", false, true, "", A::none},
        {Kind::action, "ChatGPT", true, false, "", A::openChatGPT},
        {Kind::status, "Try again", true, false, "", A::none},
        {Kind::status, "Couldn't switch. boom", true, false, "", A::none},
        {Kind::toggle, "Use Velmora models in ChatGPT", true, true, "", A::toggleCodex},
        {Kind::action, "Claude", true, true, "", A::openClaude},
        {Kind::status, "Using Velmora models", true, false, "", A::none},
        {Kind::status, "", false, false, "", A::none},
        {Kind::toggle, "Use Velmora models in Claude", true, true, "", A::toggleClaude},
        {Kind::separator, "", true, true, "", A::none},
        {Kind::action, "Open Velmora Zovovud", true, true, "", A::openZovovud},
        {Kind::action, "Settings", true, true, "<Control>comma", A::settings},
        {Kind::separator, "", true, true, "", A::none},
        {Kind::action, "Quit Velmora Zovovud", true, true, "<Control>q", A::quit},
    };
    EXPECT_EQ(read, expected);
    EXPECT_EQ(items[3].icon, "/apps/codex.desktop");
    EXPECT_EQ(items[3].fallbackIcon, "codex-template");
    EXPECT_EQ(items[7].icon, "");
    EXPECT_EQ(items[7].fallbackIcon, "claude-code-template");
    EXPECT_TRUE(items[10].active);
    EXPECT_TRUE(switches.claudeOn);

    // A status line that only repeats its switch's label is left out.
    items = trayMenuItems({VelmoraState::off(), ClaudeZovovudState::off(), {}, {}}, {}, switches);
    EXPECT_EQ(items[4].title, "Use Velmora models in ChatGPT");
    EXPECT_FALSE(items[4].visible);
    EXPECT_EQ(items[8].title, "Use Velmora models in Claude");
    EXPECT_FALSE(items[8].visible);
    items = trayMenuItems({VelmoraState::checking(), ClaudeZovovudState::notInstalled(), {}, {}}, {}, switches);
    EXPECT_TRUE(items[4].visible);
    EXPECT_TRUE(items[8].visible);
}

TEST(TrayMenu, UpdateTitleNamesTheDownloadedVersionFirst) {
    ShellModel model;
    EXPECT_EQ(updateTitle(model), "Check for Updates…");
    model.availableUpdateVersion = "1.4.0";
    EXPECT_EQ(updateTitle(model), "Update to 1.4.0…");
    model.downloadedUpdateVersion = "1.3.0";
    EXPECT_EQ(updateTitle(model), "Restart to update to 1.3.0…");
}

// A tray without a display: keeps what it was last asked to show.
class FakeTray final : public DesktopView {
public:
    void setApplicationIcon() override {}
    void createStatusItem() override {}
    void setMenu(const std::vector<MenuItemDescription>& items) override { menu = items; ++renders; }
    void updateSettings(const SettingsView& view) override { settings = view; }
    void showSettings(const SettingsView& view) override { shown = view; }
    void showAlert(const std::string& message, const std::string& text) override { alerts.push_back(message + ": " + text); }
    std::unique_ptr<WebView> makeWebView(WebViewEvents&, const WebViewSettings&) override { return nullptr; }
    void askPassword(const std::string&, std::function<void(std::optional<SecretBuffer>)> completion) override {
        completion(std::nullopt);
    }
    Clipboard* clipboard() override { return nullptr; }
    void setAttention(bool value) override { attention.push_back(value); }

    std::vector<MenuItemDescription> menu;
    std::vector<bool> attention;
    int renders = 0;
    SettingsView settings;
    std::optional<SettingsView> shown;
    std::vector<std::string> alerts;
};

struct TrayWorld {
    TrayWorld() {
        environment.set("HOME", home.path());
        environment.set("XDG_CONFIG_HOME", home.path() + "/config");
        auto view = std::make_unique<FakeTray>();
        tray = view.get();
        shell.setView(std::move(view));
    }
    std::string entry() const { return home.path() + "/config/autostart/velmora-zovovud.desktop"; }

    testing::TempDirectory home;
    FakeEnvironment environment;
    LinuxFileSystem files;
    FakeApplications applications;
    LoginItem loginItem{files, environment, "/opt/Velmora Zovovud/bin/velmora-zovovud"};
    int quits = 0;
    TrayShell shell{{applications, loginItem, "https://velmora.test", {}, [this] { ++quits; }}};
    FakeTray* tray = nullptr;
};

TEST(TrayShell, RendersTheMenuAndTheHiddenSettingsWindowAndRunsThePlainItems) {
    TrayWorld world;
    world.applications.setLocation("com.openai.codex", "/usr/share/applications/codex.desktop");
    world.shell.render({VelmoraState::on(), ClaudeZovovudState::managed(), "2.0.0", std::nullopt});
    ASSERT_EQ(world.tray->menu.size(), 16u);
    EXPECT_EQ(world.tray->menu[3].icon, "/usr/share/applications/codex.desktop");
    EXPECT_EQ(world.tray->menu[7].icon, "");
    EXPECT_EQ(world.tray->menu[8].title, "Managed by your organisation");
    EXPECT_EQ(world.tray->settings, (SettingsView{false, "Update to 2.0.0…"}));

    world.shell.perform(MenuAction::openChatGPT);
    world.shell.perform(MenuAction::openClaude);  // not installed: nothing opens
    world.shell.perform(MenuAction::openZovovud);
    world.shell.perform(MenuAction::workspaceSettings);
    // Claude is where the router finds it (its test location too).
    world.shell.setClaudeApplication([] { return std::optional<std::string>("/Applications/Claude.app"); });
    world.shell.perform(MenuAction::openClaude);
    EXPECT_EQ(world.applications.events(),
              (std::vector<std::string>{"open /usr/share/applications/codex.desktop", "url https://velmora.test",
                                        "url https://velmora.test", "open /Applications/Claude.app"}));
    world.shell.perform(MenuAction::settings);
    EXPECT_EQ(world.tray->shown, (SettingsView{false, "Update to 2.0.0…"}));
    world.shell.perform(MenuAction::quit);
    EXPECT_EQ(world.quits, 1);
}

TEST(TrayShell, WhileTasksFromThePhoneRunTheMenuSaysSoWithAStopAndTheIconAsksForAttention) {
    TrayWorld world;
    int stops = 0;
    world.shell.setStopTasks([&] { ++stops; });
    world.shell.setRunningTasks(1);  // before the first render: shown by it
    world.shell.render({VelmoraState::on(), ClaudeZovovudState::on(), std::nullopt, std::nullopt});
    auto line = [&] { return std::pair{world.tray->menu[0].title, world.tray->menu[0].visible}; };
    EXPECT_EQ(line(), (std::pair<std::string, bool>{"Running a task from your phone…", true}));
    EXPECT_TRUE(world.tray->menu[1].visible && world.tray->menu[1].sensitive);
    EXPECT_EQ(world.tray->menu[1].title, "Stop");
    EXPECT_TRUE(world.tray->menu[2].visible);
    world.shell.setRunningTasks(2);
    EXPECT_EQ(line(), (std::pair<std::string, bool>{"Running 2 tasks from your phone…", true}));
    world.shell.perform(MenuAction::stopTasks);
    EXPECT_EQ(stops, 1);
    world.shell.setRunningTasks(0);
    EXPECT_FALSE(world.tray->menu[0].visible);
    EXPECT_FALSE(world.tray->menu[1].visible);
    EXPECT_FALSE(world.tray->menu[2].visible);
    // Attention from the first task to the last, once each way.
    EXPECT_EQ(world.tray->attention, (std::vector<bool>{true, false}));
    EXPECT_EQ(world.tray->menu.size(), 16u);
}

TEST(TrayShell, TheWindowItemsGoToTheDesktopWindowWhenThereIsOne) {
    TrayWorld world;
    std::vector<std::string> calls;
    bool windowExists = true;
    TrayShell shell{{world.applications, world.loginItem, "https://velmora.test", {}, {},
                     [&] {
                         calls.push_back("show");
                         return windowExists;
                     },
                     [&] {
                         calls.push_back("settings");
                         return windowExists;
                     }}};
    shell.perform(MenuAction::openZovovud);
    shell.perform(MenuAction::workspaceSettings);
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "settings"}));
    EXPECT_TRUE(world.applications.events().empty());

    windowExists = false;
    shell.perform(MenuAction::openZovovud);
    shell.perform(MenuAction::workspaceSettings);
    EXPECT_EQ(world.applications.events(), (std::vector<std::string>{"url https://velmora.test", "url https://velmora.test"}));
}

TEST(TrayShell, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
    TrayWorld world;
    world.shell.render({});
    world.shell.perform(MenuAction::loginItem);
    ASSERT_TRUE(testing::fileExists(world.entry()));
    EXPECT_EQ(testing::readFile(world.entry()),
              "[Desktop Entry]\nType=Application\nName=Velmora Zovovud\n"
              "Exec=\"/opt/Velmora Zovovud/bin/velmora-zovovud\"\nIcon=velmora-zovovud\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(world.tray->settings.loginEnabled);
    world.shell.perform(MenuAction::settings);
    EXPECT_TRUE(world.tray->shown->loginEnabled);

    world.shell.perform(MenuAction::loginItem);
    EXPECT_FALSE(testing::fileExists(world.entry()));
    EXPECT_FALSE(world.tray->settings.loginEnabled);
    EXPECT_TRUE(world.tray->alerts.empty());
}

TEST(TrayShell, AnEntryTheDesktopTurnedOffReadsAsOffAndTurningItOnRewritesIt) {
    struct Case {
        const char* entry;
        bool active;
    } cases[] = {
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled = 0\r\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled-later=false\nHidden=maybe\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        TrayWorld world;
        testing::writeFile(world.entry(), c.entry);
        world.shell.render({});
        EXPECT_EQ(world.tray->settings.loginEnabled, c.active);
        if (c.active) continue;
        world.shell.perform(MenuAction::loginItem);
        EXPECT_TRUE(world.tray->settings.loginEnabled);
        EXPECT_TRUE(autostartEntryIsActive(testing::readFile(world.entry())));
    }
}

TEST(TrayShell, AFailedChangeOfOpenAtLoginShowsTheAlertWithTheReason) {
    TrayWorld world;
    world.shell.render({});
    // A file where the autostart folder should be.
    testing::writeFile(world.home.path() + "/config/autostart", "");
    world.shell.perform(MenuAction::loginItem);
    ASSERT_EQ(world.tray->alerts.size(), 1u);
    EXPECT_TRUE(world.tray->alerts[0].starts_with("Couldn’t change Open at Login: ")) << world.tray->alerts[0];
    EXPECT_GT(world.tray->alerts[0].size(), std::string("Couldn’t change Open at Login: ").size());
    EXPECT_FALSE(world.tray->settings.loginEnabled);
}

// At quit the delegate goes before the tray, whose menu may still report
// its closing as it is torn down.
TEST(TrayShell, OnceDetachedItsEventsReachNoDelegate) {
    TrayWorld world;
    testing::ManualTestPlatform t;
    testing::RecordingShell window;
    testing::DisconnectedRemoteHost remote;
    testing::AbsentClaudeIntegration claude;
    auto delegate = std::make_unique<AppDelegate>(t.platform, AppComponents{world.shell, window, window, remote, claude});
    world.shell.attach(*delegate);
    world.shell.menuDidClose();
    EXPECT_EQ(world.tray->renders, 1) << "the delegate redraws the menu when it closes";

    world.shell.detach();
    delegate.reset();
    world.shell.menuWillOpen();
    world.shell.menuDidClose();
    world.shell.perform(MenuAction::toggleCodex);
    world.shell.perform(MenuAction::quit);
    EXPECT_EQ(world.tray->renders, 1);
    EXPECT_EQ(world.quits, 1);
    EXPECT_EQ(t.dispatch.mainQueue().runAll(), 0);
}

TEST(TrayShell, TheSettingsWindowSaysWhatBecameOfTheLastUpdateCheck) {
    TrayWorld world;
    testing::ManualTestPlatform t;
    testing::RecordingShell window;
    testing::DisconnectedRemoteHost remote;
    testing::AbsentClaudeIntegration claude;
    AppDelegate delegate(t.platform, AppComponents{world.shell, window, window, remote, claude});
    auto shown = [&] { return world.tray->settings.updateStatus; };

    delegate.updaterDidNotFindUpdate();  // a check of its own: nothing to say
    EXPECT_EQ(shown(), "");
    delegate.checkForUpdatesTapped();
    delegate.updaterDidNotFindUpdate();
    EXPECT_EQ(shown(), "You're up to date.");
    delegate.updaterDidFail("Could not check for updates. Try again later.");
    EXPECT_EQ(shown(), "Could not check for updates. Try again later.");
    delegate.checkForUpdatesTapped();  // asking again clears the old answer at once
    EXPECT_EQ(shown(), "");
    delegate.updaterDidFindValidUpdate("2.0.0");
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(world.tray->settings.updateTitle, "Update to 2.0.0…");
    delegate.checkForUpdatesTapped();  // downloads
    delegate.updaterDidFail("Could not download the update. Try again later.");
    EXPECT_EQ(shown(), "Could not download the update. Try again later.");
}

TEST(LoginItem, FollowsXdgConfigHomeAndQuotesTheExecutable) {
    testing::TempDirectory home;
    FakeEnvironment environment;
    environment.set("HOME", home.path());
    LinuxFileSystem files;
    LoginItem item(files, environment, "/x");
    EXPECT_EQ(item.entryPath(), home.path() + "/.config/autostart/velmora-zovovud.desktop");
    environment.set("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(item.entryPath(), home.path() + "/.config/autostart/velmora-zovovud.desktop");
    environment.set("XDG_CONFIG_HOME", home.path() + "/cfg");
    EXPECT_EQ(item.entryPath(), home.path() + "/cfg/autostart/velmora-zovovud.desktop");
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(testing::fileMode(item.entryPath()), 0644u);
    item.unregisterItem();
    EXPECT_FALSE(item.isEnabled());
    item.unregisterItem();  // already gone: nothing to do

    EXPECT_EQ(desktopExecArgument("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(desktopExecArgument("/a\"$`\\%"), "\"/a\\\\\"\\\\$\\\\`\\\\\\\\%%\"");
}

}  // namespace
}  // namespace velmora
