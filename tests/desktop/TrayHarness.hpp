#pragma once

#include <functional>
#include <memory>

#include "app/DesktopModule.hpp"
#include "app/LoginItem.hpp"
#include "app/TrayShell.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

// Passes the view's events on to the tray shell and counts the menu's opening and closing.
struct CountingEvents final : DesktopViewEvents {
    void perform(MenuAction action) override { shell->perform(action); }
    void menuWillOpen() override { ++opened; }
    void menuDidClose() override { ++closed; }
    TrayShell* shell = nullptr;
    int opened = 0;
    int closed = 0;
};

// A tray shell over a temporary HOME and fake applications, its events
// counted; the caller loads the desktop module's view into it.
struct TrayHarness {
    explicit TrayHarness(std::function<void()> quit = {})
        : shell{{applications, loginItem, "https://velmora.test", {}, std::move(quit)}} {
        events.shell = &shell;
    }
    TrayHarness(const TrayHarness&) = delete;
    TrayHarness& operator=(const TrayHarness&) = delete;

    TempDirectory home;
    FakeEnvironment environment{EnvironmentMap{{"HOME", home.path()}}};
    LinuxFileSystem files;
    FakeApplications applications;
    LoginItem loginItem{files, environment, "/usr/bin/velmora-zovovud"};
    TrayShell shell;
    CountingEvents events;
};

}  // namespace velmora::testing
