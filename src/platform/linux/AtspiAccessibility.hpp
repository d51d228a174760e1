#pragma once

#include "platform/Accessibility.hpp"
#include "platform/Clock.hpp"

namespace velmora {

// Accessibility over AT-SPI (libatspi). Use is allowed when the session's
// accessibility bus answers and its org.a11y.Status IsEnabled property is
// true; that switch belongs to the member (the desktop's accessibility
// settings), the program only reads it. Applications are found on the bus by
// process id; push buttons read as "AXButton", frames as "AXWindow"; the
// name is the title, the description the description, the text content the
// value; screen extents give position and size; the "click"/"press" action
// is "AXPress"; clicks are synthesised by the AT-SPI registry.
//
// libatspi is process-global and not thread-safe: every instance shares one
// connection, used under one lock, on whichever thread calls.
class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(const Clock& clock);
    bool isTrusted() override;
    bool hasApplication(pid_t pid) override;
    AccessibilityElementRef focusedWindow(pid_t pid) override;
    bool leftClick(AccessibilityPoint point) override;
    AccessibilityElementRef applicationElement(pid_t pid) override;
    bool pressReturn() override;
    bool screenIsLocked() override;
    ClipboardSnapshot snapshotClipboard() override;
    long clipboardChangeCount() override;
    std::optional<std::string> clipboardText() override;
    void restoreClipboard(const ClipboardSnapshot& snapshot) override;

private:
    const Clock& clock_;
};

// For LinuxApplications: whether a window of the process is the active one on
// the accessibility bus, and a request for it to come forward. Both do
// nothing (false) while accessibility is not allowed.
bool atspiApplicationIsActive(pid_t pid);
void atspiActivateApplication(pid_t pid);

}  // namespace velmora
