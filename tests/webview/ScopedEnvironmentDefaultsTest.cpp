#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/ScopedEnvironmentDefaults.hpp"

namespace velmora {
namespace {

std::string valueOf(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

// What GTK and WebKit read while the call runs, and what a program started
// afterwards inherits.
TEST(ScopedEnvironmentDefaults, DefaultsLastForTheScopeAndTheMembersOwnValuesWin) {
    ::setenv("VELMORA_TEST_MEMBER_SET", "mine", 1);
    ::setenv("VELMORA_TEST_DROPPED_INSIDE", "yes", 1);
    ::unsetenv("VELMORA_TEST_DEFAULT");
    {
        ScopedEnvironmentDefaults defaults({{"VELMORA_TEST_DEFAULT", "on"}, {"VELMORA_TEST_MEMBER_SET", "ours"}});
        EXPECT_EQ(valueOf("VELMORA_TEST_DEFAULT"), "on");
        EXPECT_EQ(valueOf("VELMORA_TEST_MEMBER_SET"), "mine");
        // The toolkit may change the environment meanwhile (GTK drops the
        // startup notification's identifier): that change stays.
        ::unsetenv("VELMORA_TEST_DROPPED_INSIDE");
        ::setenv("VELMORA_TEST_SET_INSIDE", "kept", 1);
    }
    EXPECT_EQ(valueOf("VELMORA_TEST_DEFAULT"), "(unset)");
    EXPECT_EQ(valueOf("VELMORA_TEST_MEMBER_SET"), "mine");
    EXPECT_EQ(valueOf("VELMORA_TEST_DROPPED_INSIDE"), "(unset)");
    EXPECT_EQ(valueOf("VELMORA_TEST_SET_INSIDE"), "kept");
    EXPECT_NE(valueOf("PATH"), "(unset)");
    ::unsetenv("VELMORA_TEST_MEMBER_SET");
    ::unsetenv("VELMORA_TEST_SET_INSIDE");
}

}  // namespace
}  // namespace velmora
