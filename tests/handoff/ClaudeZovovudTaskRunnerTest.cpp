#include "handoff/ClaudeZovovudTaskRunner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/FakeAccessibility.hpp"
#include "fakes/FakePlatform.hpp"
#include "platform/Time.hpp"

namespace velmora {
namespace {

using testing::FakeAccessibility;
using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeElement;
using testing::fakeElement;
using Runner = ClaudeZovovudTaskRunner;

constexpr const char* kBundle = "com.anthropic.claudefordesktop";
constexpr pid_t kPid = 5151;
constexpr const char* kFinished = "Claude finished the response";
constexpr const char* kLimitNotice = "You are out of free messages until 5:30 PM";

// A calendar at a fixed distance from UTC, so dates do not depend on the
// machine's time zone.
class OffsetCalendar final : public Calendar {
public:
    explicit OffsetCalendar(std::chrono::minutes offset) : offset_(offset) {}

    std::optional<CalendarDate> components(std::chrono::system_clock::time_point time) const override {
        using namespace std::chrono;
        auto local = floor<seconds>(time) + offset_;
        auto day = floor<days>(local);
        year_month_day ymd{day};
        hh_mm_ss clock{local - day};
        return CalendarDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()), static_cast<unsigned>(clock.hours().count()),
                            static_cast<unsigned>(clock.minutes().count()),
                            static_cast<unsigned>(clock.seconds().count())};
    }

    std::optional<std::chrono::system_clock::time_point> date(const CalendarDate& date) const override {
        using namespace std::chrono;
        year_month_day ymd{year{date.year}, month{date.month}, day{date.day}};
        if (!ymd.ok() || date.hour > 23 || date.minute > 59 || date.second > 59) return std::nullopt;
        return sys_days(ymd) + hours(date.hour) + minutes(date.minute) + seconds(date.second) - offset_;
    }

private:
    std::chrono::minutes offset_;
};

// India's offset: half-hour zones catch arithmetic that assumes whole hours.
const OffsetCalendar kCalendar{std::chrono::minutes(330)};

std::chrono::system_clock::time_point localTime(int year, unsigned month, unsigned day, unsigned hour,
                                                unsigned minute, unsigned second = 0) {
    return *kCalendar.date({year, month, day, hour, minute, second});
}

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// An element whose text shows from a moment of the clock on.
class AppearingText final : public AccessibilityElement {
public:
    AppearingText(const Clock& clock, std::chrono::steady_clock::time_point at, std::string text)
        : clock_(clock), at_(at), text_(std::move(text)) {}
    std::string role() override { return "AXStaticText"; }
    std::optional<std::string> text(AccessibilityText attribute) override {
        if (attribute != AccessibilityText::value || clock_.monotonicNow() < at_) return std::nullopt;
        return text_;
    }
    std::optional<AccessibilityPoint> position() override { return std::nullopt; }
    std::optional<AccessibilitySize> size() override { return std::nullopt; }
    std::optional<std::vector<AccessibilityElementRef>> children() override { return std::vector<AccessibilityElementRef>{}; }
    bool performAction(const std::string&) override { return false; }

private:
    const Clock& clock_;
    std::chrono::steady_clock::time_point at_;
    std::string text_;
};

// The Claude app as the member would see it: a menu bar whose File menu
// offers New Conversation, a window showing an earlier chat, a Back button at
// (10, 10) 20×20, and a composer with a Send button at (500, 700) 30×30.
// Sending shows the member's message, then, `answerSeconds` later, the
// finished notice; its Copy button puts `answer` on the clipboard.
struct ClaudeDesktop {
    FakeClock clock;
    FakeApplications applications;
    FakeAccessibility accessibility{clock};
    Runner runner{accessibility, applications, clock, kCalendar};
    std::shared_ptr<FakeElement> app = fakeElement("AXApplication", "Claude");
    std::shared_ptr<FakeElement> window = fakeElement("AXWindow", "Claude");
    std::shared_ptr<FakeElement> fileMenu, webArea, conversation, composer, send, back;
    std::chrono::steady_clock::time_point start = clock.monotonicNow();

    double answerSeconds = 40;
    std::string answer = "  Roses in the rain.\n";
    std::string copyLabel = "Copy";
    bool copyWrites = true;
    bool chatAddress = true;
    std::string submitted;
    std::optional<Error> lastError;

    ClaudeDesktop() {
        clock.setNow(localTime(2026, 12, 12, 16, 0));
        auto menuBar = app->add(fakeElement("AXMenuBar"));
        menuBar->add(fakeElement("AXMenuBarItem", "Apple"));
        fileMenu = menuBar->add(fakeElement("AXMenuBarItem", "File"));
        fileMenu->onPress([this] {
            auto item = fileMenu->add(fakeElement("AXMenu"))->add(fakeElement("AXMenuItem", "New Conversation"));
            item->onPress([this] {
                startFresh();
                return true;
            });
            return true;
        });
        app->add(window);
        back = window->add(fakeElement("AXButton", "Back"));
        back->setFrame(AccessibilityPoint{10, 10}, AccessibilitySize{20, 20});
        webArea = window->add(fakeElement("AXWebArea"));
        webArea->setText(AccessibilityText::url, "https://claude.ai/chat/earlier-chat");
        conversation = webArea->add(fakeElement("AXGroup"));
        conversation->add(fakeElement("AXHeading"))->setText(AccessibilityText::value, "An earlier chat");
        composer = webArea->add(fakeElement("AXTextArea"));
        composer->setText(AccessibilityText::description, Runner::promptDescription).setValueSettable(true);
        send = webArea->add(fakeElement("AXButton"));
        send->setText(AccessibilityText::description, "Send message");
        send->setFrame(AccessibilityPoint{500, 700}, AccessibilitySize{30, 30});
        send->onPress([this] {
            submit();
            return true;
        });
        applications.addRunning(kBundle, kPid);
        accessibility.setApplicationElement(kPid, app);
        accessibility.setFocusedWindow(kPid, window);
    }

    void startFresh() {
        webArea->setText(AccessibilityText::url, "https://claude.ai/new");
        conversation->setChildrenUnreadable();
        conversation = webArea->add(fakeElement("AXGroup"));
    }

    void submit() {
        submitted = composer->text(AccessibilityText::value).value_or("");
        composer->setText(AccessibilityText::value, "");
        conversation->add(fakeElement("AXHeading"))->setText(AccessibilityText::value, "You said: " + submitted);
        conversation->add(std::make_shared<AppearingText>(
            clock, clock.monotonicNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(answerSeconds)),
            kFinished));
        auto copy = conversation->add(fakeElement("AXButton", copyLabel));
        copy->setFrame(AccessibilityPoint{40, 400}, AccessibilitySize{16, 16});
        copy->onPress([this] {
            if (copyWrites) accessibility.writeClipboardText(answer);
            return true;
        });
        if (chatAddress) webArea->setText(AccessibilityText::url, "https://claude.ai/chat/5b2c-41de?from=new");
    }

    void addText(const std::shared_ptr<FakeElement>& parent, const std::string& text) {
        parent->add(fakeElement("AXStaticText"))->setText(AccessibilityText::value, text);
    }

    std::string prompt() const { return std::string(Runner::handoffMarker) + "\nWrite a haiku about rain."; }

    std::string failure(double timeout = 900) {
        try {
            runner.run(prompt(), timeout);
        } catch (const Error& error) {
            EXPECT_EQ(error.domain, "VelmoraClaudeZovovudTaskRunner");
            EXPECT_EQ(error.code, 1);
            lastError = error;
            return error.message;
        }
        return "ran";
    }

    double elapsed() const { return seconds(clock.monotonicNow() - start); }
};

TEST(ClaudeZovovudTaskRunner, RunSendsThePromptInAFreshConversationAndReturnsTheCopiedAnswer) {
    ClaudeDesktop claude;
    ClipboardSnapshot::Item earlier{{{FakeAccessibility::kPlainText, "the member's own text"}, {"image/png", "PNG…"}}};
    claude.accessibility.writeClipboard({earlier});

    auto result = claude.runner.run(claude.prompt(), 900);

    EXPECT_EQ(result.result, "Roses in the rain.");
    EXPECT_EQ(result.deepLink, "https://claude.ai/chat/5b2c-41de?from=new");
    EXPECT_EQ(result.sessionID, "5b2c-41de");
    EXPECT_EQ(claude.submitted, claude.prompt());
    EXPECT_EQ(claude.composer->focuses(), 1);
    EXPECT_EQ(claude.send->presses(), 1);
    EXPECT_TRUE(claude.accessibility.mouseEvents().empty());
    EXPECT_TRUE(claude.accessibility.keyEvents().empty());
    EXPECT_EQ(claude.applications.events(), std::vector<std::string>{"activate 5151"});
    ASSERT_EQ(claude.accessibility.clipboardItems().size(), 1u);
    EXPECT_EQ(claude.accessibility.clipboardItems()[0].typesAndData, earlier.typesAndData);
    // The answer shows 40 s after sending and is seen at the next 0.75 s look.
    EXPECT_GE(claude.elapsed(), 40);
    EXPECT_LT(claude.elapsed(), 42);
}

TEST(ClaudeZovovudTaskRunner, AnEmptyClipboardIsLeftEmptyAndAMissingChatAddressGivesEmptyLinks) {
    ClaudeDesktop claude;
    claude.chatAddress = false;
    auto result = claude.runner.run(claude.prompt(), 900);
    EXPECT_EQ(result.result, "Roses in the rain.");
    EXPECT_EQ(result.sessionID, "");
    EXPECT_EQ(result.deepLink, "");
    EXPECT_TRUE(claude.accessibility.clipboardItems().empty());
}

TEST(ClaudeZovovudTaskRunner, EveryFailureHasItsOwnSentence) {
    struct Case {
        const char* name;
        std::function<void(ClaudeDesktop&)> arrange;
        const char* message;
        double timeout = 900;
    };
    const std::vector<Case> cases{
        {"not trusted", [](ClaudeDesktop& c) { c.accessibility.setTrusted(false); },
         "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again."},
        {"screen locked", [](ClaudeDesktop& c) { c.accessibility.setScreenLocked(true); },
         "Claude Zovovud is waiting for this computer to be unlocked. Solvey will retry automatically."},
        {"not installed", [](ClaudeDesktop& c) { c.applications.forceTerminate({kPid, kBundle}); },
         "Claude Zovovud is not installed on this computer."},
        {"no fresh conversation",
         [](ClaudeDesktop& c) {
             c.fileMenu->onPress([] { return false; });
             c.back->onPress([] { return true; });
         },
         "Claude Zovovud could not open a fresh conversation."},
        {"Back button without a position",
         [](ClaudeDesktop& c) {
             c.fileMenu->onPress([] { return false; });
             c.back->setFrame(std::nullopt, std::nullopt);
         },
         "Claude Zovovud's Send button position could not be verified."},
        {"no prompt field", [](ClaudeDesktop& c) { c.composer->setValueSettable(false); },
         "Claude Zovovud is open, but its prompt is not ready after one minute."},
        {"focus refused", [](ClaudeDesktop& c) { c.composer->setFocusFails(true); },
         "Claude Zovovud's prompt could not be focused."},
        {"value refused", [](ClaudeDesktop& c) { c.composer->setValueWritesFail(true); },
         "Claude Zovovud's prompt could not be prepared."},
        {"no Send button", [](ClaudeDesktop& c) { c.send->setText(AccessibilityText::description, "Dictate"); },
         "Claude Zovovud is open, but its prompt is not ready."},
        {"Send press refused", [](ClaudeDesktop& c) { c.send->onPress([] { return false; }); },
         "Claude Zovovud's prepared prompt could not be sent."},
        {"nothing submits", [](ClaudeDesktop& c) { c.send->onPress([] { return true; }); },
         "Claude Zovovud kept the prepared prompt in the composer instead of sending it."},
        {"neither Return nor the click can be made",
         [](ClaudeDesktop& c) {
             c.send->onPress([] { return true; });
             c.accessibility.setReturnFails(true);
             c.accessibility.setClicksFail(true);
         },
         "Claude Zovovud's Send button could not be clicked."},
        {"Send click cannot be made",
         [](ClaudeDesktop& c) {
             c.send->onPress([] { return true; });
             c.accessibility.setClicksFail(true);
         },
         "Claude Zovovud's Send button could not be clicked."},
        {"Send button of no size",
         [](ClaudeDesktop& c) {
             c.send->onPress([] { return true; });
             c.send->setFrame(AccessibilityPoint{500, 700}, AccessibilitySize{0, 30});
         },
         "Claude Zovovud's Send button position was invalid."},
        {"answer too slow", [](ClaudeDesktop& c) { c.answerSeconds = 120; },
         "Claude Zovovud did not finish within fifteen minutes. The chat remains open for review.", 60},
        {"no Copy control", [](ClaudeDesktop& c) { c.copyLabel = "Retry"; },
         "Claude Zovovud finished, but its verified response could not be read safely."},
        {"copy writes nothing", [](ClaudeDesktop& c) { c.copyWrites = false; },
         "Claude Zovovud returned an empty response."},
        {"blank answer", [](ClaudeDesktop& c) { c.answer = " \n\t"; }, "Claude Zovovud returned an empty response."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ClaudeDesktop claude;
        test.arrange(claude);
        EXPECT_EQ(claude.failure(test.timeout), test.message);
        ASSERT_TRUE(claude.lastError);
        EXPECT_FALSE(claude.lastError->retryAt);
    }
}

TEST(ClaudeZovovudTaskRunner, WithoutAClipboardNothingIsSentThatCouldNotBeRead) {
    ClaudeDesktop claude;
    claude.accessibility.setHasClipboard(false);
    EXPECT_EQ(claude.failure(), "Claude Zovovud's response could not be copied.");
    EXPECT_EQ(claude.composer->text(AccessibilityText::value).value_or(""), "");
    EXPECT_EQ(claude.submitted, "");
}

TEST(ClaudeZovovudTaskRunner, CopyPressThatFailsIsReportedAndLeavesTheClipboardAlone) {
    ClaudeDesktop claude;
    claude.accessibility.writeClipboardText("mine");
    claude.send->onPress([&] {
        claude.submit();
        auto shown = claude.conversation->children();
        for (const auto& child : *shown) {
            auto* fake = dynamic_cast<FakeElement*>(child.get());
            if (fake && fake->role() == "AXButton") fake->onPress([] { return false; });
        }
        return true;
    });
    EXPECT_EQ(claude.failure(), "Claude Zovovud's response could not be copied.");
    EXPECT_EQ(claude.accessibility.clipboardText(), "mine");
}

TEST(ClaudeZovovudTaskRunner, OpeningTheAppWaitsTwentySecondsForIt) {
    ClaudeDesktop claude;
    claude.applications.forceTerminate({kPid, kBundle});
    claude.applications.setLocation(kBundle, "/usr/share/applications/claude.desktop");
    EXPECT_EQ(claude.failure(), "Claude Zovovud could not be opened.");
    EXPECT_EQ(claude.applications.events().back(), "open /usr/share/applications/claude.desktop");
    EXPECT_GE(claude.elapsed(), 20);
    EXPECT_LT(claude.elapsed(), 20.5);
}

TEST(ClaudeZovovudTaskRunner, AnAppThatIsNotRunningIsOpenedAndBroughtForward) {
    ClaudeDesktop claude;
    claude.applications.forceTerminate({kPid, kBundle});
    claude.applications.setLocation(kBundle, "/usr/share/applications/claude.desktop");
    claude.applications.setLaunchedPid("/usr/share/applications/claude.desktop", kPid);
    EXPECT_EQ(claude.runner.run(claude.prompt(), 900).result, "Roses in the rain.");
    EXPECT_EQ(claude.applications.events(),
              (std::vector<std::string>{"force 5151", "open /usr/share/applications/claude.desktop", "activate 5151"}));
}

TEST(ClaudeZovovudTaskRunner, WaitingForAFreshConversationStopsWhenTheScreenLocks) {
    ClaudeDesktop claude;
    claude.accessibility.setScreenLocked(true);
    EXPECT_FALSE(claude.runner.waitForFreshConversation(claude.app, 10));
    EXPECT_EQ(claude.elapsed(), 0);
    claude.accessibility.setScreenLocked(false);
    claude.startFresh();
    EXPECT_TRUE(claude.runner.waitForFreshConversation(claude.app, 10));
}

TEST(ClaudeZovovudTaskRunner, MessageLimitShownAtAnyCheckBecomesAnErrorWithItsResetTime) {
    struct Case {
        const char* name;
        std::function<void(ClaudeDesktop&)> arrange;
        int sendPresses;
    };
    const std::vector<Case> cases{
        {"before the new conversation", [](ClaudeDesktop& c) { c.addText(c.window, kLimitNotice); }, 0},
        {"in the new conversation",
         [](ClaudeDesktop& c) {
             c.fileMenu->onPress([&c] {
                 c.startFresh();
                 c.addText(c.conversation, kLimitNotice);
                 return true;
             });
         },
         0},
        {"instead of sending",
         [](ClaudeDesktop& c) {
             c.send->onPress([&c] {
                 c.addText(c.conversation, "You're out of free messages until 5:30 PM");
                 return true;
             });
         },
         1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ClaudeDesktop claude;
        test.arrange(claude);
        EXPECT_EQ(claude.failure(),
                  "Claude Zovovud has reached its message limit. Solvey will resume automatically after 17:30.");
        ASSERT_TRUE(claude.lastError);
        // 17:30 at UTC+05:30 is noon UTC.
        EXPECT_EQ(claude.lastError->retryAt, "2026-12-12T12:00:00Z");
        EXPECT_EQ(claude.send->presses(), test.sendPresses);
    }
}

TEST(ClaudeZovovudTaskRunner, SubmissionFallsBackToReturnThenToAClickOnSend) {
    {
        ClaudeDesktop claude;
        claude.send->onPress([] { return true; });
        claude.accessibility.onReturn([&] { claude.submit(); });
        EXPECT_EQ(claude.runner.run(claude.prompt(), 900).result, "Roses in the rain.");
        EXPECT_EQ(claude.accessibility.keyEvents().size(), 2u);
        EXPECT_EQ(claude.composer->focuses(), 2);
        EXPECT_TRUE(claude.accessibility.mouseEvents().empty());
    }
    {
        ClaudeDesktop claude;
        claude.send->onPress([] { return true; });
        claude.send->onClick([&] { claude.submit(); });
        EXPECT_EQ(claude.runner.run(claude.prompt(), 900).result, "Roses in the rain.");
        EXPECT_EQ(claude.accessibility.keyEvents().size(), 2u);
        const auto& clicks = claude.accessibility.mouseEvents();
        ASSERT_EQ(clicks.size(), 2u);
        EXPECT_DOUBLE_EQ(clicks[0].point.x, 515);
        EXPECT_DOUBLE_EQ(clicks[0].point.y, 715);
        // Two seconds after the press, two more after Return.
        EXPECT_GE(seconds(clicks[0].time - claude.start), 4);
        EXPECT_LT(seconds(clicks[0].time - claude.start), 4.5);
    }
}

// Return goes out only once the composer has the keyboard focus in the active
// window; while another window keeps it (as on Wayland), no key is sent at
// all and the Send button's centre is clicked instead.
TEST(ClaudeZovovudTaskRunner, ReturnIsRefusedWhileAnotherWindowKeepsTheFocusAndTheCentreClickFollows) {
    ClaudeDesktop claude;
    claude.send->onPress([] { return true; });
    claude.accessibility.onReturn([&] { claude.submit(); });
    claude.send->onClick([&] { claude.submit(); });
    claude.composer->setFocusKeptElsewhere(true);

    EXPECT_EQ(claude.runner.run(claude.prompt(), 900).result, "Roses in the rain.");
    EXPECT_TRUE(claude.accessibility.keyEvents().empty());
    EXPECT_EQ(claude.accessibility.refusedKeys(), 1);
    const auto& clicks = claude.accessibility.mouseEvents();
    ASSERT_EQ(clicks.size(), 2u);
    // The focus is waited for (two seconds) after the press's two, then the click.
    EXPECT_GE(seconds(clicks[0].time - claude.start), 4);
    EXPECT_LT(seconds(clicks[0].time - claude.start), 5);
}

// Where the clipboard does not follow other applications' copies (Wayland),
// the answer is read from the response on show and the clipboard is left alone.
TEST(ClaudeZovovudTaskRunner, WithoutAClipboardThatFollowsCopiesTheAnswerIsReadFromTheResponse) {
    ClaudeDesktop claude;
    claude.accessibility.setClipboardFollowsCopies(false);
    claude.accessibility.writeClipboardText("the member's own text");
    claude.send->onPress([&] {
        claude.submitted = claude.composer->text(AccessibilityText::value).value_or("");
        claude.composer->setText(AccessibilityText::value, "");
        auto shown = claude.conversation;
        shown->add(fakeElement("AXHeading"))->setText(AccessibilityText::value, "You said: " + claude.submitted);
        // An answer of two paragraphs, the second holding a link shown as
        // U+FFFC with the link's own element below it; a decoy after the notice.
        auto answer = shown->add(fakeElement("AXGroup"));
        answer->setText(AccessibilityText::value, "\xEF\xBF\xBC\xEF\xBF\xBC");
        claude.addText(answer, "Roses in the rain.");
        auto second = answer->add(fakeElement("AXGroup"));
        second->setText(AccessibilityText::value, "Petals fall \xEF\xBF\xBC softly.");
        second->add(fakeElement("AXLink", "source"))->setText(AccessibilityText::value, "source");
        shown->add(fakeElement("AXButton", "Copy"))->onPress([&] {
            claude.accessibility.writeClipboardText("copied");
            return true;
        });
        claude.addText(shown, kFinished);
        claude.addText(shown, "Suggested: write another");
        claude.webArea->setText(AccessibilityText::url, "https://claude.ai/chat/5b2c-41de");
        return true;
    });

    auto result = claude.runner.run(claude.prompt(), 900);

    EXPECT_EQ(result.result, "Roses in the rain.\nPetals fall  softly.");
    EXPECT_EQ(result.sessionID, "5b2c-41de");
    EXPECT_EQ(claude.accessibility.clipboardUses(), 0);
    ASSERT_EQ(claude.accessibility.clipboardItems().size(), 1u);
    EXPECT_EQ(claude.accessibility.clipboardText(), "the member's own text");
}

TEST(ClaudeZovovudTaskRunner, AnyOfFourSignsMeansThePromptWasSubmitted) {
    struct Case {
        const char* name;
        std::function<void(ClaudeDesktop&)> arrange;
        bool submitted;
    };
    const std::vector<Case> cases{
        {"composer emptied", [](ClaudeDesktop& c) { c.composer->setText(AccessibilityText::value, " \n "); }, true},
        {"Stop response button", [](ClaudeDesktop& c) { c.webArea->add(fakeElement("AXButton", "stop RESPONSE")); },
         true},
        {"finished notice", [](ClaudeDesktop& c) { c.addText(c.conversation, kFinished); }, true},
        {"member's message",
         [](ClaudeDesktop& c) {
             c.conversation->add(fakeElement("AXHeading"))
                 ->setText(AccessibilityText::value, "you said: [velmora alexa handoff to claude zovovud] Hi");
         },
         true},
        {"nothing", [](ClaudeDesktop&) {}, false},
        {"Stop response that is not a button",
         [](ClaudeDesktop& c) { c.addText(c.conversation, "Stop response"); }, false},
        {"finished notice with more text",
         [](ClaudeDesktop& c) { c.addText(c.conversation, std::string(kFinished) + "."); }, false},
        {"member's message without the marker",
         [](ClaudeDesktop& c) {
             c.conversation->add(fakeElement("AXHeading"))->setText(AccessibilityText::value, "You said: Hi");
         },
         false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ClaudeDesktop claude;
        claude.composer->setText(AccessibilityText::value, "the prompt");
        test.arrange(claude);
        EXPECT_EQ(claude.runner.waitForSubmission(claude.app, *claude.composer, 2), test.submitted);
        EXPECT_NEAR(claude.elapsed(), test.submitted ? 0 : 2, 0.2);
    }
}

TEST(ClaudeZovovudTaskRunner, CapacityResetDateReadsTheNoticeInLocalTime) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::chrono::system_clock::time_point now;
        std::optional<CalendarDate> reset;
    };
    const std::vector<Case> cases{
        {"later today", {"Chat", kLimitNotice}, localTime(2026, 12, 12, 16, 0), CalendarDate{2026, 12, 12, 17, 30}},
        {"inside the minute's margin", {kLimitNotice}, localTime(2026, 12, 12, 17, 29, 30),
         CalendarDate{2026, 12, 13, 17, 30}},
        {"just outside the margin", {kLimitNotice}, localTime(2026, 12, 12, 17, 28, 59),
         CalendarDate{2026, 12, 12, 17, 30}},
        {"midnight hour", {"You're out of messages.", "Your limit resets at 12:05 am"}, localTime(2026, 12, 12, 16, 0),
         CalendarDate{2026, 12, 13, 0, 5}},
        {"noon hour", {"Out of messages until 12:10PM"}, localTime(2026, 12, 12, 9, 0),
         CalendarDate{2026, 12, 12, 12, 10}},
        {"texts split over lines", {"OUT OF  FREE\n", "messages", "reset at\t9:05 Am"}, localTime(2026, 12, 12, 16, 0),
         CalendarDate{2026, 12, 13, 9, 5}},
        {"over the year's end", {kLimitNotice}, localTime(2026, 12, 31, 18, 0), CalendarDate{2027, 1, 1, 17, 30}},
        {"no time", {"You are out of free messages."}, localTime(2026, 12, 12, 16, 0), std::nullopt},
        {"hour 13", {"You are out of free messages until 13:30 pm"}, localTime(2026, 12, 12, 16, 0), std::nullopt},
        {"hour 0", {"You are out of free messages until 0:30 am"}, localTime(2026, 12, 12, 16, 0), std::nullopt},
        {"minute 60", {"You are out of free messages until 5:60 pm"}, localTime(2026, 12, 12, 16, 0), std::nullopt},
        {"no limit notice", {"Meet again until 5:30 PM"}, localTime(2026, 12, 12, 16, 0), std::nullopt},
        {"other digits", {"out of messages until ٥:٣٠ pm"}, localTime(2026, 12, 12, 16, 0), std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto reset = Runner::capacityResetDate(test.texts, test.now, kCalendar);
        ASSERT_EQ(reset.has_value(), test.reset.has_value());
        if (!reset) continue;
        auto local = kCalendar.components(*reset);
        ASSERT_TRUE(local);
        EXPECT_EQ(std::tuple(local->year, local->month, local->day, local->hour, local->minute, local->second),
                  std::tuple(test.reset->year, test.reset->month, test.reset->day, test.reset->hour,
                             test.reset->minute, 0u));
    }
}

TEST(ClaudeZovovudTaskRunner, LocalCalendarNamesTheMomentItWasGiven) {
    LocalCalendar calendar;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto parts = calendar.components(now);
    ASSERT_TRUE(parts);
    EXPECT_EQ(calendar.date(*parts), now);
}

TEST(ClaudeZovovudTaskRunner, FreshConversationIsTheNewPageOfTheClaudeHost) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://claude.ai/new", true},        {"claude.ai/new/", true},
        {"https://CLAUDE.AI/new?incognito", true}, {"https://user@claude.ai:443/new#top", true},
        {"https://claude.ai/new/chat", false},  {"https://claude.ai/chat/new", false},
        {"https://claude.ai/", false},          {"https://claude.ai.example.com/new", false},
        {"https://example.com/claude.ai/new", false}, {"", false},
        {"://claude.ai/new", false},
    };
    for (const auto& [text, fresh] : cases) {
        EXPECT_EQ(Runner::isFreshConversationURL(text), fresh) << text;
    }
}

TEST(ClaudeZovovudTaskRunner, BackButtonOpensAFreshConversationWhenTheMenuDoesNot) {
    ClaudeDesktop claude;
    claude.fileMenu->onPress([] { return false; });
    claude.back->onPress([] { return true; });
    claude.back->onClick([&] { claude.startFresh(); });
    claude.runner.openFreshConversation(claude.app);
    EXPECT_EQ(claude.back->presses(), 1);
    EXPECT_EQ(claude.back->clicks(), 1);
    // Two seconds after the menu, two after the press.
    EXPECT_GE(claude.elapsed(), 4);
    EXPECT_LT(claude.elapsed(), 4.6);

    ClaudeDesktop already;
    already.startFresh();
    already.runner.openFreshConversation(already.app);
    EXPECT_EQ(already.fileMenu->presses(), 0);
    EXPECT_EQ(already.elapsed(), 0);
}

TEST(ClaudeZovovudTaskRunner, MenuItemFailuresNameTheMenuOrTheItem) {
    ClaudeDesktop claude;
    auto failure = [&](const std::string& menu, const std::string& item) {
        try {
            claude.runner.performMenuItem(claude.app, menu, item);
        } catch (const Error& error) {
            return error.message;
        }
        return std::string("chosen");
    };
    EXPECT_EQ(failure("Edit", "Copy"), "Claude Zovovud's Edit menu could not be opened.");
    EXPECT_EQ(failure("file", "Quit"), "Claude Zovovud is open, but its prompt is not ready.");
    EXPECT_NEAR(claude.elapsed(), 5, 0.3);
    EXPECT_EQ(failure("FILE", "new conversation"), "chosen");
    EXPECT_TRUE(Runner::isFreshConversationURL(*claude.webArea->text(AccessibilityText::url)));
}

TEST(ClaudeZovovudTaskRunner, PromptFieldMatchesSettableComposersByRoleAndLabel) {
    struct Case {
        const char* role;
        const char* label;
        bool settable;
        bool matches;
    };
    const std::vector<Case> cases{
        {"AXGroup", "Write your prompt to Claude", true, true},
        {"AXGroup", "write YOUR prompt to claude here", true, true},
        {"AXGroup", "Write your prompt to Claude", false, false},
        {"AXTextArea", "", true, true},
        {"AXTextField", "Reply to message", true, true},
        {"AXTextArea", "Ask anything", true, true},
        {"AXTextArea", "Your PROMPT", true, true},
        {"AXTextField", "Search chats", true, false},
        {"AXGroup", "", true, false},
        {"AXTextArea", "", false, false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Runner::promptFieldMatches(test.role, test.label, test.settable), test.matches)
            << test.role << " " << test.label;
    }
}

TEST(ClaudeZovovudTaskRunner, LabelledComposerWinsAndOtherwiseTheLastTextFieldAfterTwelveSeconds) {
    ClaudeDesktop labelled;
    labelled.composer->setText(AccessibilityText::description, std::nullopt)
        .setText(AccessibilityText::help, Runner::promptDescription);
    auto search = labelled.window->add(fakeElement("AXTextField", "Reply to message"));
    search->setValueSettable(true);
    EXPECT_EQ(labelled.runner.waitForPromptField(labelled.app, 60), labelled.composer);
    EXPECT_EQ(labelled.elapsed(), 0);

    ClaudeDesktop unlabelled;
    unlabelled.composer->setText(AccessibilityText::description, "Ask Claude");
    auto later = unlabelled.window->add(fakeElement("AXTextArea"));
    later->setValueSettable(true);
    unlabelled.window->add(fakeElement("AXTextField", "Search chats"))->setValueSettable(true);
    EXPECT_EQ(unlabelled.runner.waitForPromptField(unlabelled.app, 60), later);
    EXPECT_GT(unlabelled.elapsed(), 12);
    EXPECT_LT(unlabelled.elapsed(), 12.5);
}

TEST(ClaudeZovovudTaskRunner, CopiedTextClicksWhenThePressCopiesNothingAndRestoresTheClipboard) {
    ClaudeDesktop claude;
    claude.accessibility.writeClipboardText("mine");
    auto copy = claude.window->add(fakeElement("AXButton", "Copy"));
    copy->setFrame(AccessibilityPoint{40, 400}, AccessibilitySize{16, 16});
    copy->onPress([] { return true; });
    copy->onClick([&] { claude.accessibility.writeClipboardText("The answer"); });
    EXPECT_EQ(claude.runner.copiedText(*copy), "The answer");
    EXPECT_EQ(copy->clicks(), 1);
    EXPECT_EQ(claude.accessibility.clipboardText(), "mine");
    auto& clicks = claude.accessibility.mouseEvents();
    ASSERT_FALSE(clicks.empty());
    EXPECT_GE(seconds(clicks[0].time - claude.start), 0.75);
    EXPECT_LT(seconds(clicks[0].time - claude.start), 0.85);
}

TEST(ClaudeZovovudTaskRunner, WalkIsBoundedInDepth) {
    auto root = fakeElement("AXApplication");
    auto node = root;
    for (int depth = 1; depth <= 40; ++depth) node = node->add(fakeElement("AXGroup"));
    // The root is at depth 0; depth 27 is the deepest expanded, so 28 is the last listed.
    EXPECT_EQ(Runner::elements(root).size(), 29u);
}

}  // namespace
}  // namespace velmora
