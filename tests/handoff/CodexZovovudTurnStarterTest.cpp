#include "handoff/CodexZovovudTurnStarter.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/FakeAccessibility.hpp"
#include "fakes/FakePlatform.hpp"

namespace velmora {
namespace {

using testing::FakeAccessibility;
using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeElement;
using testing::fakeElement;

constexpr const char* kBundle = "com.openai.codex";
constexpr const char* kMarker = "[Velmora voice handoff 7f3a]";
constexpr pid_t kPid = 4242;

constexpr const char* kNotTrusted =
    "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again.";
constexpr const char* kNeverVisible = "Codex opened, but the new voice task did not become visible.";
constexpr const char* kPlayUnavailable = "Codex opened the correct voice task, but its Play control was unavailable.";
constexpr const char* kNeverStopped =
    "Codex received the voice prompt, but its visible control did not switch from Play to Stop.";
constexpr const char* kPositionUnverified = "Codex's Play control position could not be verified.";
constexpr const char* kPositionInvalid = "Codex's Play control position was invalid.";
constexpr const char* kNotClicked = "Codex's Play control could not be clicked.";

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The Codex app as the member would see it: a window whose thread shows the
// handoff receipt, and a composer with a Send control at (100, 600) 40×20.
struct CodexDesktop {
    FakeClock clock;
    FakeApplications applications;
    FakeAccessibility accessibility{clock};
    CodexZovovudTurnStarter starter{accessibility, applications, clock};
    std::shared_ptr<FakeElement> window = fakeElement("AXWindow", "Codex");
    std::shared_ptr<FakeElement> receipt;
    std::shared_ptr<FakeElement> send;
    std::chrono::steady_clock::time_point start = clock.monotonicNow();

    // `helperFirst`: a process of the app listed before the one that shows its windows.
    explicit CodexDesktop(std::optional<pid_t> helperFirst = std::nullopt) {
        if (helperFirst) {
            applications.addRunning(kBundle, *helperFirst);
            accessibility.setWithoutApplication(*helperFirst);
        }
        auto thread = window->add(fakeElement("AXGroup"));
        receipt = thread->add(fakeElement("AXStaticText"));
        receipt->setText(AccessibilityText::value, std::string("Voice request\n") + kMarker);
        auto composer = window->add(fakeElement("AXGroup"));
        composer->add(fakeElement("AXButton", "Attach"))->setFrame(AccessibilityPoint{60, 600}, AccessibilitySize{20, 20});
        send = composer->add(fakeElement("AXButton", "Send"));
        send->setFrame(AccessibilityPoint{100, 600}, AccessibilitySize{40, 20});
        applications.addRunning(kBundle, kPid);
        accessibility.setFocusedWindow(kPid, window);
    }

    // `byPress`: the press action succeeds and turns the control into Stop
    // (otherwise the action fails); `byClick`: a click on it does.
    void sendStartsTurn(bool byPress, bool byClick) {
        auto toStop = [this] { send->setText(AccessibilityText::title, "Stop"); };
        send->onPress([=] {
            if (byPress) toStop();
            return byPress;
        });
        if (byClick) send->onClick(toStop);
    }

    std::string failure(double timeout = 25) {
        try {
            starter.startVisibleTurn(kMarker, kBundle, timeout);
        } catch (const Error& error) {
            EXPECT_EQ(error.domain, "VelmoraCodexZovovudStarter");
            EXPECT_EQ(error.code, 1);
            return error.message;
        }
        return "started";
    }
};

// A press is tried first; a press that fails is followed by a click at once,
// one that changes nothing by one click on the control's centre (120, 610)
// three quarters of a second later.
TEST(CodexZovovudTurnStarter, PressThenClickUntilSendTurnsIntoStop) {
    enum class Press { fails, doesNothing, startsTurn };
    constexpr double kForever = 1e9;
    struct Case {
        const char* name;
        Press press;
        bool clickStartsTurn;
        const char* outcome;
        // When the click comes, in seconds after the start, at most `clickSlack` late; none: no click.
        std::optional<double> clickAt;
        double clickSlack;
        double minElapsed, maxElapsed;
    };
    const std::vector<Case> cases{
        {"press that turns Send into Stop", Press::startsTurn, false, "started", std::nullopt, 0, 0, 0.2},
        {"press and click that do nothing", Press::doesNothing, false, kNeverStopped, 0.75, 0.08, 25, kForever},
        {"press that does nothing, click that starts", Press::doesNothing, true, "started", 0.75, 0.08, 0, kForever},
        {"failed press, click that starts", Press::fails, true, "started", 0.0, 0.0, 0, kForever},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CodexDesktop codex;
        codex.sendStartsTurn(testCase.press == Press::startsTurn, testCase.clickStartsTurn);
        if (testCase.press == Press::doesNothing) codex.send->onPress([] { return true; });
        EXPECT_EQ(codex.failure(), testCase.outcome);
        EXPECT_EQ(codex.send->presses(), 1);
        EXPECT_EQ(codex.send->clicks(), testCase.clickAt ? 1 : 0);
        EXPECT_EQ(codex.applications.events(), std::vector<std::string>{"activate 4242"});
        const double elapsed = seconds(codex.clock.monotonicNow() - codex.start);
        EXPECT_GE(elapsed, testCase.minElapsed);
        EXPECT_LT(elapsed, testCase.maxElapsed);
        const auto& events = codex.accessibility.mouseEvents();
        if (!testCase.clickAt) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, "down");
        EXPECT_EQ(events[1].kind, "up");
        EXPECT_DOUBLE_EQ(events[0].point.x, 120);
        EXPECT_DOUBLE_EQ(events[0].point.y, 610);
        EXPECT_NEAR(seconds(events[1].time - events[0].time), 0.05, 1e-9);
        const double clickedAfter = seconds(events[0].time - codex.start);
        EXPECT_GE(clickedAfter, *testCase.clickAt);
        EXPECT_LE(clickedAfter, *testCase.clickAt + testCase.clickSlack + 1e-6);
    }
}

TEST(CodexZovovudTurnStarter, ClickFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(CodexDesktop&)> setUp;
        const char* text;
    };
    const std::vector<Case> cases{
        {"zero width", [](CodexDesktop& c) { c.send->setFrame(AccessibilityPoint{100, 600}, AccessibilitySize{0, 20}); },
         kPositionInvalid},
        {"zero height", [](CodexDesktop& c) { c.send->setFrame(AccessibilityPoint{100, 600}, AccessibilitySize{40, 0}); },
         kPositionInvalid},
        {"no position", [](CodexDesktop& c) { c.send->setFrame(std::nullopt, AccessibilitySize{40, 20}); },
         kPositionUnverified},
        {"no size", [](CodexDesktop& c) { c.send->setFrame(AccessibilityPoint{100, 600}, std::nullopt); },
         kPositionUnverified},
        {"events not made", [](CodexDesktop& c) { c.accessibility.setClicksFail(true); }, kNotClicked},
        {"another window is active", [](CodexDesktop& c) { c.accessibility.setInactive(true); }, kNotClicked},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CodexDesktop codex;
        codex.sendStartsTurn(false, true);
        testCase.setUp(codex);
        EXPECT_EQ(codex.failure(), testCase.text);
        // Raised on the first pass, not at the deadline.
        EXPECT_LT(seconds(codex.clock.monotonicNow() - codex.start), 0.1);
    }
}

TEST(CodexZovovudTurnStarter, FailuresAtTheDeadlineNameHowFarCodexGot) {
    struct Case {
        const char* name;
        std::function<void(CodexDesktop&)> setUp;
        const char* text;
    };
    const std::vector<Case> cases{
        {"not trusted", [](CodexDesktop& c) { c.accessibility.setTrusted(false); }, kNotTrusted},
        {"never running", [](CodexDesktop& c) { c.applications.forceTerminate({kPid, kBundle}); }, kNeverVisible},
        {"no focused window", [](CodexDesktop& c) { c.accessibility.setFocusedWindow(kPid, nullptr); }, kNeverVisible},
        {"another thread shown", [](CodexDesktop& c) { c.receipt->setText(AccessibilityText::value, "Earlier task"); },
         kNeverVisible},
        {"no Send control", [](CodexDesktop& c) { c.send->setText(AccessibilityText::title, "Dictate"); },
         kPlayUnavailable},
        {"Send is not a button", [](CodexDesktop& c) {
             c.window->add(fakeElement("AXStaticText", "Send"));
             c.send->setText(AccessibilityText::title, "Dictate");
         }, kPlayUnavailable},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CodexDesktop codex;
        testCase.setUp(codex);
        EXPECT_EQ(codex.failure(), testCase.text);
        EXPECT_EQ(codex.send->presses(), 0);
    }
}

// A receipt the app renders only some seconds after the thread opened.
class LateReceipt final : public AccessibilityElement {
public:
    LateReceipt(const Clock& clock, std::chrono::steady_clock::time_point shownAt) : clock_(clock), shownAt_(shownAt) {}
    std::string role() override { return "AXStaticText"; }
    std::optional<std::string> text(AccessibilityText attribute) override {
        if (attribute != AccessibilityText::value) return std::nullopt;
        return clock_.monotonicNow() >= shownAt_ ? kMarker : "Loading";
    }
    std::optional<AccessibilityPoint> position() override { return std::nullopt; }
    std::optional<AccessibilitySize> size() override { return std::nullopt; }
    std::optional<std::vector<AccessibilityElementRef>> children() override { return std::vector<AccessibilityElementRef>{}; }
    bool performAction(const std::string&) override { return false; }

private:
    const Clock& clock_;
    std::chrono::steady_clock::time_point shownAt_;
};

TEST(CodexZovovudTurnStarter, ReceiptShownLateIsWaitedForAndAnActiveAppIsLeftAlone) {
    CodexDesktop codex;
    codex.applications.setActive(kPid, true);
    codex.receipt->setText(AccessibilityText::value, std::nullopt);
    auto shownAt = codex.start + std::chrono::seconds(3);
    std::chrono::steady_clock::time_point pressedAt{};
    codex.send->onPress([&] {
        pressedAt = codex.clock.monotonicNow();
        codex.send->setText(AccessibilityText::title, "Stop");
        return true;
    });
    codex.window->add(std::make_shared<LateReceipt>(codex.clock, shownAt));
    EXPECT_EQ(codex.failure(), "started");
    EXPECT_GE(pressedAt, shownAt);
    EXPECT_LT(seconds(pressedAt - shownAt), 0.15 + 1e-6);
    EXPECT_TRUE(codex.applications.events().empty());
}

TEST(CodexZovovudTurnStarter, TheInstanceWithAnAccessibleApplicationIsDriven) {
    CodexDesktop codex(kPid - 1);
    codex.sendStartsTurn(true, false);
    EXPECT_EQ(codex.failure(), "started");
    EXPECT_EQ(codex.applications.events(), std::vector<std::string>{"activate 4242"});
}

TEST(CodexZovovudTurnStarter, StopAlreadyShownMeansTheTurnRuns) {
    struct Case {
        const char* label;
        bool counts;
    };
    const std::vector<Case> cases{
        {"  Stop Generating \n", true}, {"stop task", true}, {"STOP", true}, {"Stop now", false}, {"Stopped", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        CodexDesktop codex;
        codex.window->add(fakeElement("AXButton", testCase.label));
        codex.send->onPress([] { return true; });
        EXPECT_EQ(codex.failure() == "started", testCase.counts);
        EXPECT_EQ(codex.send->presses(), testCase.counts ? 0 : 1);
    }
}

TEST(CodexZovovudTurnStarter, LabelSetsCompareWholeTrimmedTextWithoutCase) {
    for (const char* text : {"send", " Send Message\n", "RUN", "Start", "resume"}) {
        EXPECT_TRUE(CodexZovovudTurnStarter::controlLabelMatchesSend(text)) << text;
    }
    for (const char* text : {"Send now", "", "Play", "stop"}) {
        EXPECT_FALSE(CodexZovovudTurnStarter::controlLabelMatchesSend(text)) << text;
    }
}

TEST(CodexZovovudTurnStarter, MarkerIsFoundInValueTitleOrDescriptionIgnoringCase) {
    for (auto attribute : {AccessibilityText::value, AccessibilityText::title, AccessibilityText::description}) {
        CodexDesktop codex;
        codex.sendStartsTurn(true, false);
        codex.receipt->setText(AccessibilityText::value, std::nullopt);
        codex.receipt->setText(attribute, "voice request [VELMORA VOICE HANDOFF 7F3A] follows");
        EXPECT_EQ(codex.failure(), "started");
    }
}

TEST(CodexZovovudTurnStarter, TextValueIsTheFirstNonEmptyOfValueTitleDescription) {
    FakeElement element;
    EXPECT_EQ(CodexZovovudTurnStarter::textValue(element), "");
    element.setText(AccessibilityText::description, "description");
    EXPECT_EQ(CodexZovovudTurnStarter::textValue(element), "description");
    element.setText(AccessibilityText::title, "title").setText(AccessibilityText::value, "");
    EXPECT_EQ(CodexZovovudTurnStarter::textValue(element), "title");
    element.setText(AccessibilityText::value, "value");
    EXPECT_EQ(CodexZovovudTurnStarter::textValue(element), "value");
}

// Chromium-based apps show a button's icon as U+FFFC in its text; the
// button's name is what it says.
TEST(CodexZovovudTurnStarter, ButtonsAndLinksAreReadByNameAndPlaceholdersAreNoText) {
    const std::string kObject = "\xEF\xBF\xBC";
    struct Case {
        const char* role;
        std::optional<std::string> value, title, description;
        std::string expected;
    } cases[] = {
        {"AXButton", kObject, "Send", std::nullopt, "Send"},
        {"AXButton", "Send message", "Send", std::nullopt, "Send"},
        {"AXButton", kObject, std::nullopt, "Stop", "Stop"},
        {"AXButton", "Run", std::nullopt, std::nullopt, "Run"},
        {"AXLink", "earlier chat", "Open chat", std::nullopt, "Open chat"},
        {"AXStaticText", kObject + " \xE2\x80\x8B", "Receipt", std::nullopt, "Receipt"},
        {"AXStaticText", "  ", std::nullopt, "described", "described"},
        {"AXStaticText", "content", "name", std::nullopt, "content"},
        {"AXButton", kObject, kObject, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FakeElement element(c.role);
        element.setText(AccessibilityText::value, c.value)
            .setText(AccessibilityText::title, c.title)
            .setText(AccessibilityText::description, c.description);
        EXPECT_EQ(CodexZovovudTurnStarter::textValue(element), c.expected) << c.role << " " << c.expected;
    }
    EXPECT_TRUE(CodexZovovudTurnStarter::controlLabelMatchesSend(CodexZovovudTurnStarter::textValue(
        FakeElement("AXButton").setText(AccessibilityText::value, kObject).setText(AccessibilityText::title, "Send"))));
}

TEST(CodexZovovudTurnStarter, WalkIsPreOrderAndBounded) {
    auto root = fakeElement("AXWindow", "root");
    auto a = root->add(fakeElement("AXGroup", "a"));
    a->add(fakeElement("AXButton", "a1"));
    auto a2 = a->add(fakeElement("AXGroup", "a2"));
    a2->add(fakeElement("AXButton", "hidden"));
    a2->setChildrenUnreadable();
    root->add(fakeElement("AXButton", "b"));
    std::vector<std::string> order;
    for (const auto& element : CodexZovovudTurnStarter::elements(root)) {
        order.push_back(CodexZovovudTurnStarter::textValue(*element));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"root", "a", "a1", "a2", "b"}));

    // A chain: elements down to depth 31 are expanded, so depth 32 is the last listed.
    auto chain = fakeElement("AXGroup");
    auto tip = chain;
    for (int depth = 1; depth <= 40; ++depth) tip = tip->add(fakeElement("AXGroup"));
    EXPECT_EQ(CodexZovovudTurnStarter::elements(chain).size(), 33u);

    // A wide window: the walk stops at 16000 elements.
    auto wide = fakeElement("AXWindow");
    for (int i = 0; i < 20000; ++i) wide->add(fakeElement("AXButton"));
    auto listed = CodexZovovudTurnStarter::elements(wide);
    EXPECT_EQ(listed.size(), 16000u);
    EXPECT_EQ(listed.front(), wide);
}

}  // namespace
}  // namespace velmora
