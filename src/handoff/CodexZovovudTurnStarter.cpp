#include "handoff/CodexZovovudTurnStarter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "handoff/AccessibilityWalk.hpp"
#include "platform/Text.hpp"

namespace velmora {
namespace {

constexpr const char* kNotTrusted =
    "Allow Velmora Zovovud to use the desktop's accessibility support in Settings, then try Alexa again.";
constexpr const char* kNeverVisible = "Codex opened, but the new voice task did not become visible.";
constexpr const char* kPlayUnavailable = "Codex opened the correct voice task, but its Play control was unavailable.";
constexpr const char* kNeverStopped =
    "Codex received the voice prompt, but its visible control did not switch from Play to Stop.";
constexpr const char* kPositionUnverified = "Codex's Play control position could not be verified.";
constexpr const char* kPositionInvalid = "Codex's Play control position was invalid.";
constexpr const char* kNotClicked = "Codex's Play control could not be clicked.";

constexpr std::array kStopLabels{"stop", "stop task", "stop generating"};
constexpr std::array kSendLabels{"send", "send message", "run", "start", "resume"};

// Waits between passes: the app is not running yet; its window or the marker
// is not there yet; the control was found and is being watched.
constexpr double kNotRunningPause = 0.2;
constexpr double kNotShownPause = 0.15;
constexpr double kWatchPause = 0.08;
// How long a pressed control may take to turn into Stop before it is clicked.
constexpr double kClickAfterPress = 0.75;

template <std::size_t N>
bool labelIn(const std::string& text, const std::array<const char*, N>& labels) {
    std::string label = lowercased(trimmed(text));
    return std::any_of(labels.begin(), labels.end(), [&](const char* candidate) { return label == candidate; });
}

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

CodexZovovudTurnStarter::CodexZovovudTurnStarter(Accessibility& accessibility, Applications& applications,
                                                 const Clock& clock, const StopSignal* stop)
    : accessibility_(accessibility), applications_(applications), clock_(clock), stop_(stop) {}

std::vector<AccessibilityElementRef> CodexZovovudTurnStarter::elements(const AccessibilityElementRef& root) {
    return accessibilityElements(root, kMaximumElements, kMaximumExpandedDepth);
}

std::string CodexZovovudTurnStarter::textValue(AccessibilityElement& element) {
    return accessibilityTextValue(element);
}

bool CodexZovovudTurnStarter::controlLabelMatchesStop(const std::string& text) { return labelIn(text, kStopLabels); }

bool CodexZovovudTurnStarter::controlLabelMatchesSend(const std::string& text) { return labelIn(text, kSendLabels); }

Error CodexZovovudTurnStarter::starterError(const std::string& text) { return Error(kErrorDomain, 1, text); }

bool CodexZovovudTurnStarter::failedBeforeAnyPress(const Error& error) {
    if (error.domain != kErrorDomain) return false;
    return error.message == kNotTrusted || error.message == kNeverVisible || error.message == kPlayUnavailable;
}

void CodexZovovudTurnStarter::clickElementCentre(AccessibilityElement& element) {
    if (auto failure = clickCentre(accessibility_, element, {kPositionUnverified, kPositionInvalid, kNotClicked})) {
        throw starterError(*failure);
    }
}

void CodexZovovudTurnStarter::startVisibleTurn(const std::string& marker, const std::string& bundleIdentifier,
                                               double timeoutSeconds) {
    if (!accessibility_.isTrusted()) throw starterError(kNotTrusted);

    auto deadline = clock_.monotonicNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(timeoutSeconds));
    bool pressed = false;
    bool clicked = false;
    std::optional<std::chrono::steady_clock::time_point> lastPress;
    bool markerSeen = false;

    auto firstSendButton = [](const std::vector<AccessibilityElementRef>& buttons) -> AccessibilityElementRef {
        for (const auto& button : buttons) {
            if (controlLabelMatchesSend(textValue(*button))) return button;
        }
        return nullptr;
    };

    // Each pause between passes; a stop ends the start at once.
    auto pause = [&](double seconds) {
        if (!stop_) return clock_.sleepFor(std::chrono::duration<double>(seconds));
        if (!stop_->sleepFor(clock_, std::chrono::duration<double>(seconds))) throw starterError(StopSignal::kStoppedText);
    };
    while (clock_.monotonicNow() < deadline) {
        if (stop_ && stop_->isStopped()) throw starterError(StopSignal::kStoppedText);
        auto running = applications_.runningApplications(bundleIdentifier);
        if (running.empty()) {
            pause(kNotRunningPause);
            continue;
        }
        // An app may run as several processes of which one speaks for it.
        auto speaking = std::find_if(running.begin(), running.end(), [&](const RunningApplication& candidate) {
            return accessibility_.hasApplication(candidate.pid);
        });
        const auto& application = speaking != running.end() ? *speaking : running.front();
        if (!applications_.isActive(application)) applications_.activate(application);

        auto window = accessibility_.focusedWindow(application.pid);
        if (!window) {
            pause(kNotShownPause);
            continue;
        }
        auto all = elements(window);
        bool shown = std::any_of(all.begin(), all.end(), [&](const AccessibilityElementRef& element) {
            return containsCaseInsensitive(textValue(*element), marker);
        });
        if (!shown) {
            pause(kNotShownPause);
            continue;
        }

        std::vector<AccessibilityElementRef> buttons;
        std::copy_if(all.begin(), all.end(), std::back_inserter(buttons),
                     [](const AccessibilityElementRef& element) { return element->role() == "AXButton"; });
        bool stopShown = std::any_of(buttons.begin(), buttons.end(), [](const AccessibilityElementRef& button) {
            return controlLabelMatchesStop(textValue(*button));
        });
        if (stopShown) return;

        if (!pressed) {
            if (auto send = firstSendButton(buttons)) {
                if (!send->performAction("AXPress")) {
                    clickElementCentre(*send);
                    clicked = true;
                }
                lastPress = clock_.monotonicNow();
                pressed = true;
            }
        } else if (!clicked && lastPress && secondsBetween(*lastPress, clock_.monotonicNow()) >= kClickAfterPress) {
            if (auto send = firstSendButton(buttons)) {
                clickElementCentre(*send);
                clicked = true;
            }
        }
        markerSeen = true;
        pause(kWatchPause);
    }

    if (pressed) throw starterError(kNeverStopped);
    if (markerSeen) throw starterError(kPlayUnavailable);
    throw starterError(kNeverVisible);
}

}  // namespace velmora
