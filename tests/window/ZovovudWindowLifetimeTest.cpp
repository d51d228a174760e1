#include <gtest/gtest.h>

#include <condition_variable>

#include "FakeWebView.hpp"
#include "WindowHarness.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"
#include "window/VelmoraZovovudWindowController.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;
using testing::FakeWebView;
using testing::RecordedRequest;

// A window on the real queues whose owner lets it go while its session
// request is still on its way: the window and its view go on the main
// thread, and the late answer changes nothing.
TEST(ZovovudWindowLifetime, TheWindowGoesOnTheMainThreadWhileItsRequestIsInFlight) {
    testing::TestPlatform t;
    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    testing::LoopbackHttpServer service([&](const RecordedRequest&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return answer; });
        return CannedResponse{401, "{}"};
    });

    std::atomic<int> destroyedOnMain{0};
    std::atomic<int> destroyedElsewhere{0};
    // The window speaks https; the loopback service answers in plain HTTP.
    testing::LoopbackHttpsFront front(t.http);
    Platform platform{t.dispatch, t.clock, t.processes, t.files, t.applications, t.environment, t.commands, front,
                      t.webSockets, t.platform.config};
    VelmoraZovovudWindowController::Dependencies d;
    d.serviceBaseURL = "https://127.0.0.1:" + std::to_string(service.port());
    d.cliGatewayBaseURL = d.serviceBaseURL;
    d.resolveOrIssueAccessToken = [] { return std::optional<std::string>("vlm_guest_window"); };
    d.makeWebView = [&](WebViewEvents& events, const WebViewSettings& settings) {
        auto view = std::make_unique<FakeWebView>(events, settings);
        view->onDestroy = [&] { (t.dispatch.main().isCurrent() ? destroyedOnMain : destroyedElsewhere)++; };
        return view;
    };
    std::shared_ptr<VelmoraZovovudWindowController> window;
    t.onMain([&] {
        window = VelmoraZovovudWindowController::create(platform, std::move(d));
        window->startSession();
    });
    ASSERT_TRUE(testing::waitUntil([&] { return service.requests().size() == 1; }, 60));

    t.dispatch.main().async([&] { window.reset(); });
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    released.notify_all();
    ASSERT_TRUE(testing::waitUntil([&] { return destroyedOnMain + destroyedElsewhere == 1; }, 60));
    t.onMain([] {});
    EXPECT_EQ(destroyedOnMain.load(), 1);
    EXPECT_EQ(destroyedElsewhere.load(), 0);
}

}  // namespace
}  // namespace velmora
