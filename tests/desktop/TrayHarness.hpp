#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/DesktopModule.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayShell.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

// Passes the view's events on to the tray shell, keeping what was chosen,
// and counts the menu's opening and closing.
struct CountingEvents final : DesktopViewEvents {
    void perform(MenuAction action) override {
        performed.push_back(action);
        shell->perform(action);
    }
    void menuWillOpen() override { ++opened; }
    void menuDidClose() override { ++closed; }
    TrayShell* shell = nullptr;
    std::vector<MenuAction> performed;
    int opened = 0;
    int closed = 0;
};

// A tray shell over a temporary HOME (its configuration folder inside) and
// fake applications, its events and quits counted; the caller loads the
// desktop module's view into it.
struct TrayHarness {
    TrayHarness() { events.shell = &shell; }
    TrayHarness(const TrayHarness&) = delete;
    TrayHarness& operator=(const TrayHarness&) = delete;

    std::string config() const { return home.path() + "/config"; }

    TempDirectory home;
    FakeEnvironment environment{EnvironmentMap{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config()}}};
    LinuxFileSystem files;
    FakeApplications applications;
    LoginItem loginItem{files, environment, "/usr/bin/velmora-zovovud"};
    int quits = 0;
    TrayShell shell{{applications, loginItem, "https://velmora.test", {}, [this] { ++quits; }}};
    CountingEvents events;
};

}  // namespace velmora::testing
