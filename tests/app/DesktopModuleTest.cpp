#include <gtest/gtest.h>

#include <cstdio>

#include "app/DesktopModule.hpp"
#include "fakes/FakePlatform.hpp"

namespace velmora {
namespace {

TEST(DesktopModule, TheDesktopShellNeedsADisplayAndNoHeadlessArgument) {
    struct Case {
        const char* display;
        const char* wayland;
        std::vector<std::string> arguments;
        bool wanted;
    };
    const Case cases[] = {
        {":0", nullptr, {}, true},
        {nullptr, "wayland-0", {}, true},
        {":0", nullptr, {"--headless"}, false},
        {"", "", {}, false},
        {nullptr, nullptr, {}, false},
    };
    for (const auto& c : cases) {
        testing::FakeEnvironment environment;
        if (c.display) environment.set("DISPLAY", c.display);
        if (c.wayland) environment.set("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(wantsDesktopShell(environment, c.arguments), c.wanted) << (c.display ? c.display : "-");
    }
}

TEST(DesktopModule, IsLookedUpBesideTheExecutableThenInItsPrivateLibraryFolder) {
    EXPECT_EQ(desktopModuleCandidates("/opt/vz/bin/velmora-zovovud"),
              (std::vector<std::string>{"/opt/vz/bin/libvelmora-zovovud-desktop.so",
                                        "/opt/vz/bin/../lib/velmora-zovovud/libvelmora-zovovud-desktop.so"}));
    EXPECT_EQ(buildTreeIconFolder("/opt/vz/bin/velmora-zovovud"), "");
    EXPECT_TRUE(buildTreeIconFolder(VELMORA_EXECUTABLE).ends_with("/data/icons"));
}

// The command-line modes start often and must not pay for the toolkit: the
// executable itself needs none of it; only the module, loaded on demand, does.
TEST(DesktopModule, TheExecutableLinksNoToolkit) {
    std::string command = std::string("ldd '") + VELMORA_EXECUTABLE + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string libraries;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) libraries.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    for (const char* toolkit : {"libgtk-3", "libgdk-3", "libayatana", "libwebkit2gtk", "libdbusmenu"}) {
        EXPECT_EQ(libraries.find(toolkit), std::string::npos) << toolkit;
    }
}

}  // namespace
}  // namespace velmora
