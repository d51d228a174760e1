#include <gtest/gtest.h>

#include <functional>

#include "app/AppDelegateFixture.hpp"
#include "app/RouterIntegration.hpp"
#include "integrations/ClaudeZovovudRouter.hpp"

namespace velmora {

inline void PrintTo(const ClaudeZovovudState& state, std::ostream* out) {
    *out << state.caseName();
    if (!state.text.empty()) *out << "(" << state.text << ")";
}

namespace {

using testing::AppDelegateFixture;
using S = ClaudeZovovudState;

// The delegate with the real router on a Claude Zovovud that counts as
// installed, and the Codex wrapper installed so that the work queue can be
// held up by a status check.
struct ClaudeWorld {
    ClaudeWorld() {
        f.t.environment.set("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1");
        f.t.environment.set("VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_test");
        f.t.environment.set("VELMORA_ROUTER_TEST_EXECUTABLE", "/opt/velmora/velmora-zovovud");
        f.installWrapper();
        f.useClaude(integration);
    }
    // The delegate goes first: its queued work uses the integration.
    ~ClaudeWorld() {
        f.main([&] { f.delegate.reset(); });
    }
    ClaudeZovovudRouterFacilities facilities() {
        auto facilities = claudeRouterFacilities(f.t.platform);
        facilities.managedPreferencesDirectory = f.home + "/managed";
        return facilities;
    }
    S current() {
        S state;
        f.main([&] { state = f.delegate->claudeState(); });
        return state;
    }

    AppDelegateFixture f;
    ClaudeZovovudRouter router{facilities()};
    RouterIntegration integration{f.t.platform, router};
};

TEST(ClaudeSwitch, AStateReadOnMenuOpeningNeverOverwritesASwitchStartedAfterIt) {
    const struct {
        const char* what;
        std::function<void(AppDelegate&)> turnOn;
    } cases[] = {
        {"tray switch", [](AppDelegate& d) { d.toggleClaudeTapped(); }},
        {"window request", [](AppDelegate& d) { d.zovovudSetIntegration("claude", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeWorld w;
        testing::writeFile(w.f.wrapperState("gate"), "");
        w.f.main([&] {
            w.f.delegate->setState(VelmoraState::off());
            w.f.delegate->retryClaudeTapped();
            // The Codex check holds the work queue; Claude's reading waits behind it.
            w.f.delegate->menuWillOpen();
        });
        ASSERT_EQ(w.current(), S::off());
        ASSERT_TRUE(testing::waitUntil([&] { return !w.f.wrapperLog().empty(); }));
        w.f.main([&] { c.turnOn(*w.f.delegate); });
        EXPECT_EQ(w.current(), S::working("Turning on…"));

        testing::writeFile(w.f.wrapperState("open"), "");
        ASSERT_TRUE(testing::waitUntil([&] { return w.current() == S::on(); }));
        // The reading taken before the switch ("off") was dropped.
        EXPECT_EQ(w.f.shell.claudeStates(), (std::vector<S>{S::checking(), S::off(), S::working("Turning on…"), S::on()}));
        EXPECT_EQ(w.f.t.applications.events(), std::vector<std::string>{"open /Applications/Claude.app"});
    }
}

}  // namespace
}  // namespace velmora
