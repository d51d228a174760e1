#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "handoff/StopSignal.hpp"
#include "platform/Accessibility.hpp"
#include "platform/Applications.hpp"
#include "platform/Clock.hpp"
#include "platform/Error.hpp"

namespace velmora {

// A date and time of day on a calendar's wall clock.
struct CalendarDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Wall-clock dates of one time zone.
class Calendar {
public:
    virtual ~Calendar() = default;
    virtual std::optional<CalendarDate> components(std::chrono::system_clock::time_point time) const = 0;
    // The moment the date names; nullopt when it names none.
    virtual std::optional<std::chrono::system_clock::time_point> date(const CalendarDate& date) const = 0;
};

// The member's own time zone.
class LocalCalendar final : public Calendar {
public:
    std::optional<CalendarDate> components(std::chrono::system_clock::time_point time) const override;
    std::optional<std::chrono::system_clock::time_point> date(const CalendarDate& date) const override;
};

struct ClaudeZovovudTaskResult {
    std::string result;     // the copied answer, trimmed
    std::string sessionID;  // the last path component of the deep link, or empty
    std::string deepLink;   // the conversation's web address, or empty
};

// Hands one prompt to the Claude desktop app as the member would type it:
// brings the app forward, opens a fresh conversation, fills and sends the
// prompt, waits for the answer to finish, copies it with the app's own Copy
// control (the clipboard is borrowed for a moment and put back) and returns
// it with the conversation's address. Where the clipboard does not follow
// other applications' copies (Wayland), the answer is read from the response
// on show instead and the clipboard is never touched. The app's message-limit notice becomes
// an error that says when to retry. Every wait goes through the clock; `run`
// blocks its caller (a task queue, never the main thread) and, once `stop`
// is set, ends at its next wait with StopSignal::kStoppedText.
class ClaudeZovovudTaskRunner {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr const char* kErrorDomain = "VelmoraClaudeZovovudTaskRunner";
    // The first line of every prompt handed to the desktop app.
    static constexpr const char* handoffMarker = "[Velmora Alexa handoff to Claude Zovovud]";
    // The composer's accessibility label.
    static constexpr const char* promptDescription = "Write your prompt to Claude";
    // Bounds of one walk over the app, so a pass stays short on long chats.
    static constexpr std::size_t kMaximumElements = 12000;
    static constexpr int kMaximumExpandedDepth = 27;

    // `stop`, when given, must outlive the runner.
    ClaudeZovovudTaskRunner(Accessibility& accessibility, Applications& applications, const Clock& clock,
                            const Calendar& calendar, const StopSignal* stop = nullptr);

    // Throws Error (domain kErrorDomain, code 1; "retryAt" for the message limit).
    ClaudeZovovudTaskResult run(const std::string& prompt, double timeoutSeconds);

    // When the message limit shown in these texts ends: the next wall-clock
    // occurrence, more than a minute after `now`, of the time the notice names.
    static std::optional<TimePoint> capacityResetDate(const std::vector<std::string>& texts, TimePoint now,
                                                      const Calendar& calendar);

    // Pre-order, children in their order, at most kMaximumElements; elements
    // deeper than kMaximumExpandedDepth are listed but not expanded.
    static std::vector<AccessibilityElementRef> elements(const AccessibilityElementRef& root);
    static std::string stringAttribute(AccessibilityElement& element, AccessibilityText attribute);
    // The first of "AXValue", "AXTitle", "AXDescription" with more than white
    // space and placeholders, the name first for buttons and links; else empty.
    static std::string textValue(AccessibilityElement& element);
    // An address of the Claude web host whose path is "/new" ("https://" assumed).
    static bool isFreshConversationURL(const std::string& text);
    static bool promptFieldMatches(const std::string& role, const std::string& label, bool valueIsSettable);
    static bool submissionMessageMatches(const std::string& role, const std::string& text);
    static Error runnerError(const std::string& text, std::optional<TimePoint> retryAt = std::nullopt);

    std::optional<Error> capacityLimitError(const AccessibilityElementRef& application) const;
    bool isFreshConversation(const AccessibilityElementRef& application) const;
    bool waitForFreshConversation(const AccessibilityElementRef& application, double timeoutSeconds);
    // Chooses `item` from the menu bar's `menu`; throws Error.
    void performMenuItem(const AccessibilityElementRef& application, const std::string& menu, const std::string& item);
    void openFreshConversation(const AccessibilityElementRef& application);
    AccessibilityElementRef waitForPromptField(const AccessibilityElementRef& application, double timeoutSeconds);
    bool waitForSubmission(const AccessibilityElementRef& application, AccessibilityElement& promptField,
                           double timeoutSeconds);
    void clickElementCentre(AccessibilityElement& element);
    bool waitForPasteboardChange(long after, double timeoutSeconds);
    // Presses a Copy control and returns what it put on the clipboard, which
    // then gets its previous content back.
    std::string copiedText(AccessibilityElement& button);
    // The answer as the app shows it, where no copy can be read back (on
    // Wayland): the texts between the prompt's "You said:" heading and the
    // "Claude finished the response" notice, one per line, each taken from
    // the outermost element that holds text (controls left out); nullopt when
    // the two are not on show.
    std::optional<std::string> responseText(const AccessibilityElementRef& application) const;

private:
    RunningApplication openedApplication();
    void activate(const RunningApplication& application);
    AccessibilityElementRef firstButton(const AccessibilityElementRef& application, const std::string& label) const;

    Accessibility& accessibility_;
    Applications& applications_;
    const Clock& clock_;
    const Calendar& calendar_;
    const StopSignal* stop_;
};

}  // namespace velmora
