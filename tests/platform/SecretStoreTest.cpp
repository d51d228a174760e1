#include <gtest/gtest.h>

#include "fakes/FakePlatform.hpp"
#include "platform/linux/LibsecretStore.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using Outcome = SecretStore::Outcome;
using testing::FakeEnvironment;
using Attributes = std::vector<std::pair<std::string, std::string>>;

const Attributes kPassItem{{"account", "member"}, {"service", "Velmora AI CLI"}};

// What a real Secret Service answers is tested through the executable (the
// credential helper mode), whose environment names the service's bus.
TEST(LibsecretStore, FailsWithoutASessionBusAndLeavesAnotherSecretToolToRun) {
    testing::TempDirectory home;
    testing::writeFile(home.path() + "/tools/secret-tool", "#!/bin/sh\nexit 1\n", true);
    testing::writeFile(home.path() + "/runtime/placeholder", "");
    struct Case {
        const char* name;
        EnvironmentMap environment;
        Outcome outcome;
    };
    const Case cases[] = {
        {"bus disabled", {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, Outcome::failed},
        {"bus socket missing",
         {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}},
         Outcome::failed},
        {"no address, no user bus", {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", home.path() + "/runtime"}},
         Outcome::failed},
        {"another secret-tool first on PATH",
         {{"PATH", home.path() + "/tools:/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
         Outcome::unsupported},
    };
    for (const auto& c : cases) {
        FakeEnvironment environment(c.environment);
        LibsecretStore store(environment);
        auto found = store.lookup(kPassItem, 60);
        EXPECT_EQ(found.outcome, c.outcome) << c.name;
        EXPECT_EQ(found.secret, "") << c.name;
    }
}

}  // namespace
}  // namespace velmora
