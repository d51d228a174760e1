#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fakes/FakePlatform.hpp"
#include "platform/linux/SecretServiceReach.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

// A listening Unix socket at `path`, as a bus daemon leaves one.
struct ListeningSocket {
    explicit ListeningSocket(const std::string& path) : descriptor(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
        EXPECT_EQ(::listen(descriptor, 1), 0);
    }
    ~ListeningSocket() { ::close(descriptor); }
    int descriptor;
};

TEST(SecretServiceReach, OnlyDebiansSecretToolWithoutAnyUsableBusIsKnownToFail) {
    ASSERT_EQ(::access("/usr/bin/secret-tool", X_OK), 0) << "install libsecret-tools";
    testing::TempDirectory home;
    testing::writeFile(home.path() + "/tools/secret-tool", "#!/bin/sh\nexit 1\n", true);
    testing::writeFile(home.path() + "/empty-runtime/placeholder", "");
    testing::writeFile(home.path() + "/runtime/placeholder", "");
    ListeningSocket userBus(home.path() + "/runtime/bus");
    ListeningSocket namedBus(home.path() + "/named-bus");
    const std::string system = "/usr/bin:/bin";
    struct Case {
        const char* name;
        EnvironmentMap environment;
        bool unreachable;
    };
    const Case cases[] = {
        {"bus disabled", {{"PATH", system}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, true},
        {"bus socket missing",
         {{"PATH", system}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus,guid=0"}}, true},
        {"no address, no user bus", {{"PATH", system}, {"XDG_RUNTIME_DIR", home.path() + "/empty-runtime"}}, true},
        {"no address, no runtime folder", {{"PATH", system}}, true},
        {"no address, the user bus", {{"PATH", system}, {"XDG_RUNTIME_DIR", home.path() + "/runtime"}}, false},
        {"a bus socket", {{"PATH", system}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/named-bus"}},
         false},
        {"an address not checked here", {{"PATH", system}, {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/x"}},
         false},
        {"a second address after a missing one",
         {{"PATH", system},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus;unix:path=" + home.path() + "/named-bus"}},
         false},
        {"an escaped path", {{"PATH", system}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/my%20bus"}},
         false},
        {"another secret-tool first on PATH",
         {{"PATH", home.path() + "/tools:" + system}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, false},
    };
    for (const auto& c : cases) {
        testing::FakeEnvironment environment(c.environment);
        EXPECT_EQ(secretToolCannotReachASecretService(environment), c.unreachable) << c.name;
    }
}

}  // namespace
}  // namespace velmora
