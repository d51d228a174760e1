#pragma once

#include <string>
#include <vector>

#include "handoff/StopSignal.hpp"
#include "platform/Accessibility.hpp"
#include "platform/Applications.hpp"
#include "platform/Clock.hpp"
#include "platform/Error.hpp"

namespace velmora {

// Makes the Codex desktop app start the turn of a thread it has just opened,
// so the member sees it running: waits until the app's focused window shows
// the handoff marker, presses its Send (Play) control and returns once that
// control has turned into Stop. Blocks its caller (a work queue, never the
// main thread) for up to the time-out.
class CodexZovovudTurnStarter {
public:
    static constexpr const char* kErrorDomain = "VelmoraCodexZovovudStarter";
    // Bounds of one walk over a window, so a pass stays short on large windows.
    static constexpr std::size_t kMaximumElements = 16000;
    static constexpr int kMaximumExpandedDepth = 31;

    // `stop`, when given, must outlive the starter.
    CodexZovovudTurnStarter(Accessibility& accessibility, Applications& applications, const Clock& clock,
                            const StopSignal* stop = nullptr);

    // Returns when the turn runs; throws Error otherwise, and
    // StopSignal::kStoppedText at its next pause once `stop` is set.
    void startVisibleTurn(const std::string& marker, const std::string& bundleIdentifier, double timeoutSeconds);

    // Pre-order, children in their order, at most kMaximumElements; elements
    // deeper than kMaximumExpandedDepth are listed but not expanded.
    static std::vector<AccessibilityElementRef> elements(const AccessibilityElementRef& root);
    // The first of "AXValue", "AXTitle", "AXDescription" with more than white
    // space and placeholders, the name first for buttons and links; else empty.
    static std::string textValue(AccessibilityElement& element);
    // Whole label, trimmed and compared without case.
    static bool controlLabelMatchesStop(const std::string& text);
    static bool controlLabelMatchesSend(const std::string& text);
    // Clicks the element's centre with the left button; throws Error.
    void clickElementCentre(AccessibilityElement& element);
    static Error starterError(const std::string& text);
    // Whether `error`, thrown by startVisibleTurn, ended the start before
    // anything in the app was pressed or clicked: no accessibility, the task
    // never shown, no control to press.
    static bool failedBeforeAnyPress(const Error& error);

private:
    Accessibility& accessibility_;
    Applications& applications_;
    const Clock& clock_;
    const StopSignal* stop_;
};

}  // namespace velmora
