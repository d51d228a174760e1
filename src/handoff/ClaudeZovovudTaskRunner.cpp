#include "handoff/ClaudeZovovudTaskRunner.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "handoff/AccessibilityWalk.hpp"
#include "platform/Constants.hpp"
#include "platform/RegularExpression.hpp"
#include "platform/Text.hpp"
#include "platform/Time.hpp"

namespace velmora {
namespace {

constexpr const char* kNotTrusted =
    "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again.";
constexpr const char* kScreenLocked =
    "Claude Zovovud is waiting for this computer to be unlocked. Solvey will retry automatically.";
constexpr const char* kNotInstalled = "Claude Zovovud is not installed on this computer.";
constexpr const char* kNotOpened = "Claude Zovovud could not be opened.";
constexpr const char* kNoFreshConversation = "Claude Zovovud could not open a fresh conversation.";
constexpr const char* kPromptNotReadyAfterOneMinute =
    "Claude Zovovud is open, but its prompt is not ready after one minute.";
constexpr const char* kNotFocused = "Claude Zovovud's prompt could not be focused.";
constexpr const char* kNotPrepared = "Claude Zovovud's prompt could not be prepared.";
constexpr const char* kPromptNotReady = "Claude Zovovud is open, but its prompt is not ready.";
constexpr const char* kNotSent = "Claude Zovovud's prepared prompt could not be sent.";
constexpr const char* kKeptInComposer =
    "Claude Zovovud kept the prepared prompt in the composer instead of sending it.";
constexpr const char* kNotFinished =
    "Claude Zovovud did not finish within fifteen minutes. The chat remains open for review.";
constexpr const char* kNoCopyControl = "Claude Zovovud finished, but its verified response could not be read safely.";
constexpr const char* kNotCopied = "Claude Zovovud's response could not be copied.";
constexpr const char* kEmptyResponse = "Claude Zovovud returned an empty response.";
constexpr const char* kPositionUnverified = "Claude Zovovud's Send button position could not be verified.";
constexpr const char* kPositionInvalid = "Claude Zovovud's Send button position was invalid.";
constexpr const char* kNotClicked = "Claude Zovovud's Send button could not be clicked.";
constexpr const char* kLimitReached = "Claude Zovovud has reached its message limit. Solvey will resume automatically after ";

constexpr const char* kSendLabel = "Send message";
constexpr const char* kCopyLabel = "Copy";
constexpr const char* kBackLabel = "Back";
constexpr const char* kStopLabel = "Stop response";
constexpr const char* kFinishedText = "Claude finished the response";
constexpr const char* kYouSaid = "You said:";

// Waits of one run, in seconds.
constexpr double kOpenTimeout = 20;
constexpr double kOpenPoll = 0.2;
constexpr double kActivationTimeout = 8;
constexpr double kActivationPoll = 0.1;
constexpr double kPromptFieldTimeout = 60;
constexpr double kPromptFieldPoll = 0.25;
// After this long without the labelled composer, another text field will do.
constexpr double kPromptFieldFallbackAfter = 12;
constexpr double kSendButtonTimeout = 30;
constexpr double kSendButtonPoll = 0.25;
constexpr double kAfterPress = 2;
constexpr double kAfterReturn = 2;
constexpr double kAfterClick = 5;
constexpr double kCompletionPoll = 0.75;
constexpr double kFreshConversationPoll = 0.2;
constexpr double kFreshAfterMenu = 2;
constexpr double kFreshAfterBackPress = 2;
constexpr double kFreshAfterBackClick = 10;
constexpr double kMenuItemTimeout = 5;
constexpr double kMenuItemPoll = 0.25;
constexpr double kSubmissionPoll = 0.15;
// How long a focused composer may take to show the keyboard focus (its window
// coming forward) before Return is refused.
constexpr double kKeyboardFocusTimeout = 2;
constexpr double kKeyboardFocusPoll = 0.1;
constexpr double kCopyPressWait = 0.75;
constexpr double kCopyClickWait = 5;
constexpr double kPasteboardPoll = 0.05;
// A reset time this close to now is taken as tomorrow's.
constexpr auto kResetMargin = std::chrono::seconds(60);

std::chrono::steady_clock::duration secondsDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool equalsIgnoringCase(const std::string& text, const std::string& label) {
    return lowercased(text) == lowercased(label);
}

// Checks `done` at once and then every `interval` until it holds (true) or
// the time-out has passed (false). A stop ends the wait with the stopped
// text, at the latest a twentieth of a second after it.
template <typename Done>
bool waitUntil(const Clock& clock, const StopSignal* stop, double timeoutSeconds, double interval, Done done) {
    auto deadline = clock.monotonicNow() + secondsDuration(timeoutSeconds);
    auto stopped = [] { return ClaudeZovovudTaskRunner::runnerError(StopSignal::kStoppedText); };
    while (true) {
        if (stop && stop->isStopped()) throw stopped();
        if (done()) return true;
        if (clock.monotonicNow() >= deadline) return false;
        if (!stop) {
            clock.sleepFor(std::chrono::duration<double>(interval));
        } else if (!stop->sleepFor(clock, std::chrono::duration<double>(interval))) {
            throw stopped();
        }
    }
}

// A run of ASCII digits as a number; nullopt for anything else.
std::optional<int> asciiNumber(const std::string& text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct URLParts {
    std::string host;
    std::string path;
};

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
std::optional<URLParts> parseURL(const std::string& text) {
    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) return std::nullopt;
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        char c = text[i];
        bool allowed = std::isalpha(static_cast<unsigned char>(c)) ||
                       (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!allowed) return std::nullopt;
    }
    std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = text.size();
    std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (auto colon = authority.rfind(':'); colon != std::string::npos) {
        std::string port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        authority.erase(colon);
    }
    if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    URLParts parts{authority, {}};
    if (authorityEnd < text.size() && text[authorityEnd] == '/') {
        std::size_t pathEnd = text.find_first_of("?#", authorityEnd);
        parts.path = text.substr(authorityEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - authorityEnd);
    }
    return parts;
}

std::string lastPathComponent(const std::string& address) {
    auto parts = parseURL(address);
    if (!parts) return {};
    std::string path = parts->path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string twoDigits(unsigned value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

}  // namespace

std::optional<CalendarDate> LocalCalendar::components(std::chrono::system_clock::time_point time) const {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
    return CalendarDate{local.tm_year + 1900,
                        static_cast<unsigned>(local.tm_mon + 1),
                        static_cast<unsigned>(local.tm_mday),
                        static_cast<unsigned>(local.tm_hour),
                        static_cast<unsigned>(local.tm_min),
                        static_cast<unsigned>(local.tm_sec)};
}

std::optional<std::chrono::system_clock::time_point> LocalCalendar::date(const CalendarDate& date) const {
    std::tm local{};
    local.tm_year = date.year - 1900;
    local.tm_mon = static_cast<int>(date.month) - 1;
    local.tm_mday = static_cast<int>(date.day);
    local.tm_hour = static_cast<int>(date.hour);
    local.tm_min = static_cast<int>(date.minute);
    local.tm_sec = static_cast<int>(date.second);
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

ClaudeZovovudTaskRunner::ClaudeZovovudTaskRunner(Accessibility& accessibility, Applications& applications,
                                                 const Clock& clock, const Calendar& calendar, const StopSignal* stop)
    : accessibility_(accessibility), applications_(applications), clock_(clock), calendar_(calendar), stop_(stop) {}

Error ClaudeZovovudTaskRunner::runnerError(const std::string& text, std::optional<TimePoint> retryAt) {
    std::optional<std::string> retry;
    if (retryAt) retry = iso8601(*retryAt);
    return Error(kErrorDomain, 1, text, retry);
}

std::vector<AccessibilityElementRef> ClaudeZovovudTaskRunner::elements(const AccessibilityElementRef& root) {
    return accessibilityElements(root, kMaximumElements, kMaximumExpandedDepth);
}

std::string ClaudeZovovudTaskRunner::stringAttribute(AccessibilityElement& element, AccessibilityText attribute) {
    return element.text(attribute).value_or("");
}

std::string ClaudeZovovudTaskRunner::textValue(AccessibilityElement& element) {
    return accessibilityTextValue(element);
}

std::optional<ClaudeZovovudTaskRunner::TimePoint> ClaudeZovovudTaskRunner::capacityResetDate(
    const std::vector<std::string>& texts, TimePoint now, const Calendar& calendar) {
    static const RegularExpression whitespace(R"(\s+)");
    static const RegularExpression outOfMessages("out of (?:free )?messages", RegularExpression::Options::caseInsensitive);
    static const RegularExpression resetTime(R"((?:until|resets? at)\s+(\d{1,2}):(\d{2})\s*([ap]m))",
                                             RegularExpression::Options::caseInsensitive);
    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    joined = whitespace.replacingMatches(joined, " ");
    if (!outOfMessages.matches(joined)) return std::nullopt;
    auto match = resetTime.firstMatch(joined);
    if (!match || match->groups.size() < 3) return std::nullopt;
    auto hour = asciiNumber(match->groups[0]);
    auto minute = asciiNumber(match->groups[1]);
    if (!hour || !minute || *hour < 1 || *hour > 12 || *minute < 0 || *minute > 59) return std::nullopt;
    unsigned hour24 = (*hour == 12 ? 0 : *hour) + (lowercased(match->groups[2]) == "pm" ? 12 : 0);

    auto today = calendar.components(now);
    if (!today) return std::nullopt;
    CalendarDate wanted{today->year, today->month, today->day, hour24, static_cast<unsigned>(*minute), 0};
    auto candidate = calendar.date(wanted);
    if (!candidate) return std::nullopt;
    if (*candidate <= now + kResetMargin) {
        using namespace std::chrono;
        year_month_day day{year{wanted.year}, month{wanted.month}, std::chrono::day{wanted.day}};
        year_month_day next{sys_days(day) + days(1)};
        if (next.ok()) {
            CalendarDate tomorrow{static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                                  static_cast<unsigned>(next.day()), wanted.hour, wanted.minute, 0};
            if (auto later = calendar.date(tomorrow)) candidate = later;
        }
    }
    return candidate;
}

std::optional<Error> ClaudeZovovudTaskRunner::capacityLimitError(const AccessibilityElementRef& application) const {
    std::vector<std::string> texts;
    for (const auto& element : elements(application)) {
        auto text = textValue(*element);
        if (!text.empty()) texts.push_back(std::move(text));
    }
    auto reset = capacityResetDate(texts, clock_.now(), calendar_);
    if (!reset) return std::nullopt;
    std::string time;
    if (auto local = calendar_.components(*reset)) time = twoDigits(local->hour) + ":" + twoDigits(local->minute);
    return runnerError(kLimitReached + time + ".", *reset);
}

bool ClaudeZovovudTaskRunner::isFreshConversationURL(const std::string& text) {
    std::string address = text.find("://") == std::string::npos ? "https://" + text : text;
    auto parts = parseURL(address);
    if (!parts) return false;
    return equalsIgnoringCase(parts->host, constants::kClaudeWebHost) && (parts->path == "/new" || parts->path == "/new/");
}

bool ClaudeZovovudTaskRunner::isFreshConversation(const AccessibilityElementRef& application) const {
    auto all = elements(application);
    return std::any_of(all.begin(), all.end(), [](const AccessibilityElementRef& element) {
        return isFreshConversationURL(stringAttribute(*element, AccessibilityText::url));
    });
}

bool ClaudeZovovudTaskRunner::waitForFreshConversation(const AccessibilityElementRef& application,
                                                       double timeoutSeconds) {
    bool locked = false;
    bool fresh = waitUntil(clock_, stop_, timeoutSeconds, kFreshConversationPoll, [&] {
        if (accessibility_.screenIsLocked()) {
            locked = true;
            return true;
        }
        return isFreshConversation(application);
    });
    return fresh && !locked;
}

void ClaudeZovovudTaskRunner::performMenuItem(const AccessibilityElementRef& application, const std::string& menu,
                                              const std::string& item) {
    auto firstWithRole = [&](const std::string& role, const std::string& label) -> AccessibilityElementRef {
        for (const auto& element : elements(application)) {
            if (element->role() == role && equalsIgnoringCase(textValue(*element), label)) return element;
        }
        return nullptr;
    };
    auto menuBarItem = firstWithRole("AXMenuBarItem", menu);
    if (!menuBarItem || !menuBarItem->performAction("AXPress")) {
        throw runnerError("Claude Zovovud's " + menu + " menu could not be opened.");
    }
    AccessibilityElementRef menuItem;
    waitUntil(clock_, stop_, kMenuItemTimeout, kMenuItemPoll, [&] {
        menuItem = firstWithRole("AXMenuItem", item);
        return menuItem != nullptr;
    });
    if (!menuItem) throw runnerError(kPromptNotReady);
    if (!menuItem->performAction("AXPress")) {
        throw runnerError("Claude Zovovud's " + item + " action could not be selected.");
    }
}

AccessibilityElementRef ClaudeZovovudTaskRunner::firstButton(const AccessibilityElementRef& application,
                                                             const std::string& label) const {
    for (const auto& element : elements(application)) {
        if (element->role() == "AXButton" && equalsIgnoringCase(textValue(*element), label)) return element;
    }
    return nullptr;
}

void ClaudeZovovudTaskRunner::openFreshConversation(const AccessibilityElementRef& application) {
    if (isFreshConversation(application)) return;
    try {
        performMenuItem(application, "File", "New Conversation");
    } catch (const Error&) {
        // The Back button below is the other way to a fresh conversation.
    }
    if (waitForFreshConversation(application, kFreshAfterMenu)) return;
    if (auto back = firstButton(application, kBackLabel)) {
        back->performAction("AXPress");
        if (waitForFreshConversation(application, kFreshAfterBackPress)) return;
        clickElementCentre(*back);
        if (waitForFreshConversation(application, kFreshAfterBackClick)) return;
    }
    throw runnerError(kNoFreshConversation);
}

bool ClaudeZovovudTaskRunner::promptFieldMatches(const std::string& role, const std::string& label,
                                                 bool valueIsSettable) {
    if (!valueIsSettable) return false;
    if (containsCaseInsensitive(label, promptDescription)) return true;
    if (role != "AXTextArea" && role != "AXTextField") return false;
    return label.empty() || containsCaseInsensitive(label, "prompt") || containsCaseInsensitive(label, "message") ||
           containsCaseInsensitive(label, "ask");
}

AccessibilityElementRef ClaudeZovovudTaskRunner::waitForPromptField(const AccessibilityElementRef& application,
                                                                    double timeoutSeconds) {
    auto start = clock_.monotonicNow();
    AccessibilityElementRef field;
    waitUntil(clock_, stop_, timeoutSeconds, kPromptFieldPoll, [&] {
        AccessibilityElementRef last;
        for (const auto& element : elements(application)) {
            if (!element->isValueSettable()) continue;
            std::string label;
            for (auto attribute : {AccessibilityText::description, AccessibilityText::title, AccessibilityText::help}) {
                auto text = stringAttribute(*element, attribute);
                if (text.empty()) continue;
                if (!label.empty()) label += ' ';
                label += text;
            }
            if (!promptFieldMatches(element->role(), label, true)) continue;
            if (containsCaseInsensitive(label, promptDescription)) {
                field = element;
                return true;
            }
            last = element;
        }
        if (last && clock_.monotonicNow() - start > secondsDuration(kPromptFieldFallbackAfter)) {
            field = last;
            return true;
        }
        return false;
    });
    if (!field) throw runnerError(kPromptNotReadyAfterOneMinute);
    return field;
}

bool ClaudeZovovudTaskRunner::submissionMessageMatches(const std::string& role, const std::string& text) {
    return role == "AXHeading" && containsCaseInsensitive(text, kYouSaid) && containsCaseInsensitive(text, handoffMarker);
}

bool ClaudeZovovudTaskRunner::waitForSubmission(const AccessibilityElementRef& application,
                                                AccessibilityElement& promptField, double timeoutSeconds) {
    return waitUntil(clock_, stop_, timeoutSeconds, kSubmissionPoll, [&] {
        if (trimmed(stringAttribute(promptField, AccessibilityText::value)).empty()) return true;
        for (const auto& element : elements(application)) {
            std::string role = element->role();
            std::string text = textValue(*element);
            if (role == "AXButton" && equalsIgnoringCase(text, kStopLabel)) return true;
            if (text == kFinishedText) return true;
            if (submissionMessageMatches(role, text)) return true;
        }
        return false;
    });
}

std::optional<std::string> ClaudeZovovudTaskRunner::responseText(const AccessibilityElementRef& application) const {
    if (!application) return std::nullopt;
    // Its own walk, so that an element whose text is taken is not expanded:
    // a paragraph's text already holds its children's.
    std::vector<std::pair<AccessibilityElementRef, int>> stack{{application, 0}};
    std::size_t visited = 0;
    bool inResponse = false;
    std::vector<std::string> lines;
    while (!stack.empty() && visited < kMaximumElements) {
        auto [element, depth] = std::move(stack.back());
        stack.pop_back();
        ++visited;
        std::string role = element->role();
        std::string text = textValue(*element);
        if (submissionMessageMatches(role, text)) {
            inResponse = true;
            lines.clear();
            continue;
        }
        if (inResponse && text == kFinishedText) {
            std::string joined;
            for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
            return joined;
        }
        bool control = role == "AXButton" || role == "AXLink" || role == "AXTextField" || role == "AXTextArea" ||
                       role.rfind("AXMenu", 0) == 0;
        if (inResponse && !control) {
            auto content = element->text(AccessibilityText::value);
            std::string shown = content ? trimmed(withoutPlaceholders(*content)) : std::string();
            if (!shown.empty()) {
                lines.push_back(std::move(shown));
                continue;
            }
        }
        if (control || depth > kMaximumExpandedDepth) continue;
        auto children = element->children();
        if (!children) continue;
        for (auto child = children->rbegin(); child != children->rend(); ++child) {
            if (*child) stack.emplace_back(*child, depth + 1);
        }
    }
    return std::nullopt;
}

void ClaudeZovovudTaskRunner::clickElementCentre(AccessibilityElement& element) {
    if (auto failure = clickCentre(accessibility_, element, {kPositionUnverified, kPositionInvalid, kNotClicked})) {
        throw runnerError(*failure);
    }
}

bool ClaudeZovovudTaskRunner::waitForPasteboardChange(long after, double timeoutSeconds) {
    return waitUntil(clock_, stop_, timeoutSeconds, kPasteboardPoll,
                     [&] { return accessibility_.clipboardChangeCount() != after; });
}

std::string ClaudeZovovudTaskRunner::copiedText(AccessibilityElement& button) {
    // Without a clipboard nothing the Copy control does can be read.
    if (!accessibility_.hasClipboard()) throw runnerError(kNotCopied);
    ClipboardSnapshot snapshot = accessibility_.snapshotClipboard();
    long count = accessibility_.clipboardChangeCount();
    if (!button.performAction("AXPress")) throw runnerError(kNotCopied);
    bool changed = waitForPasteboardChange(count, kCopyPressWait);
    if (!changed) {
        clickElementCentre(button);
        changed = waitForPasteboardChange(count, kCopyClickWait);
    }
    // A clipboard nobody wrote still holds the member's own content, which is
    // not the answer.
    std::string text = changed ? accessibility_.clipboardText().value_or("") : std::string();
    accessibility_.restoreClipboard(snapshot);
    return text;
}

RunningApplication ClaudeZovovudTaskRunner::openedApplication() {
    auto speaking = [&]() -> std::optional<RunningApplication> {
        auto running = applications_.runningApplications(constants::kClaudeBundleIdentifier);
        if (running.empty()) return std::nullopt;
        // An app may run as several processes of which one speaks for it.
        auto found = std::find_if(running.begin(), running.end(), [&](const RunningApplication& candidate) {
            return accessibility_.hasApplication(candidate.pid);
        });
        return found != running.end() ? *found : running.front();
    };
    if (auto running = speaking()) return *running;
    auto location = applications_.applicationLocation(constants::kClaudeBundleIdentifier);
    if (!location) throw runnerError(kNotInstalled);
    if (!applications_.openApplication(*location)) throw runnerError(kNotOpened);
    std::optional<RunningApplication> opened;
    waitUntil(clock_, stop_, kOpenTimeout, kOpenPoll, [&] {
        opened = speaking();
        return opened.has_value();
    });
    if (!opened) throw runnerError(kNotOpened);
    return *opened;
}

void ClaudeZovovudTaskRunner::activate(const RunningApplication& application) {
    applications_.activate(application);
    waitUntil(clock_, stop_, kActivationTimeout, kActivationPoll, [&] { return applications_.isActive(application); });
}

ClaudeZovovudTaskResult ClaudeZovovudTaskRunner::run(const std::string& prompt, double timeoutSeconds) {
    if (stop_ && stop_->isStopped()) throw runnerError(StopSignal::kStoppedText);
    if (!accessibility_.isTrusted()) throw runnerError(kNotTrusted);
    if (accessibility_.screenIsLocked()) throw runnerError(kScreenLocked);
    // The answer comes back through the clipboard: without one, a prompt
    // sent would be answered where nobody can read it.
    if (!accessibility_.hasClipboard()) throw runnerError(kNotCopied);
    RunningApplication claude = openedApplication();
    activate(claude);
    AccessibilityElementRef app = accessibility_.applicationElement(claude.pid);
    auto throwIfLimited = [&] {
        if (auto limit = capacityLimitError(app)) throw *limit;
    };

    throwIfLimited();
    openFreshConversation(app);
    throwIfLimited();

    AccessibilityElementRef field = waitForPromptField(app, kPromptFieldTimeout);
    if (!field->focus()) throw runnerError(kNotFocused);
    if (!field->setValue(prompt)) throw runnerError(kNotPrepared);

    AccessibilityElementRef send;
    waitUntil(clock_, stop_, kSendButtonTimeout, kSendButtonPoll, [&] {
        send = firstButton(app, kSendLabel);
        return send != nullptr;
    });
    if (!send) throw runnerError(kPromptNotReady);

    throwIfLimited();
    if (!send->performAction("AXPress")) throw runnerError(kNotSent);
    bool submitted = waitForSubmission(app, *field, kAfterPress);
    if (!submitted) {
        field->focus();
        // The focus request brings the window forward; a key goes out only
        // once the composer shows it has the keyboard focus.
        waitUntil(clock_, stop_, kKeyboardFocusTimeout, kKeyboardFocusPoll, [&] { return field->hasKeyboardFocus(); });
        // Refused (another window keeps the focus) or not made (Wayland makes
        // no keys): no key went out, and the centre click comes next.
        if (accessibility_.pressReturn(*field)) submitted = waitForSubmission(app, *field, kAfterReturn);
    }
    if (!submitted) {
        clickElementCentre(*send);
        submitted = waitForSubmission(app, *field, kAfterClick);
    }
    if (!submitted) {
        throwIfLimited();
        throw runnerError(kKeptInComposer);
    }

    bool finished = waitUntil(clock_, stop_, timeoutSeconds, kCompletionPoll, [&] {
        auto all = elements(app);
        return std::any_of(all.begin(), all.end(),
                           [](const AccessibilityElementRef& element) { return textValue(*element) == kFinishedText; });
    });
    if (!finished) throw runnerError(kNotFinished);

    AccessibilityElementRef copy;
    for (const auto& element : elements(app)) {
        if (element->role() == "AXButton" && equalsIgnoringCase(textValue(*element), kCopyLabel)) copy = element;
    }
    if (!copy) throw runnerError(kNoCopyControl);
    std::string text;
    if (accessibility_.clipboardFollowsCopies()) {
        text = trimmed(copiedText(*copy));
    } else {
        auto shown = responseText(app);
        if (!shown) throw runnerError(kNotCopied);
        text = trimmed(*shown);
    }
    if (text.empty()) throw runnerError(kEmptyResponse);

    ClaudeZovovudTaskResult result{text, {}, {}};
    std::string chatPrefix = std::string("https://") + constants::kClaudeWebHost + "/chat/";
    for (const auto& element : elements(app)) {
        for (auto attribute : {AccessibilityText::url, AccessibilityText::value}) {
            std::string address = stringAttribute(*element, attribute);
            if (address.rfind(chatPrefix, 0) == 0) {
                result.deepLink = address;
                result.sessionID = lastPathComponent(address);
                return result;
            }
        }
    }
    return result;
}

}  // namespace velmora
