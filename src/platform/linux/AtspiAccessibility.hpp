#pragma once

#include <mutex>

#include "platform/Accessibility.hpp"
#include "platform/Clipboard.hpp"
#include "platform/Clock.hpp"
#include "platform/Dispatch.hpp"

namespace velmora {

// Accessibility over AT-SPI (libatspi). Use is allowed when the session's
// accessibility bus answers and its org.a11y.Status IsEnabled property is
// true; that switch belongs to the member (the desktop's accessibility
// settings), the program only reads it. Applications are found on the bus by
// process id; push buttons read as "AXButton", frames as "AXWindow"; the
// name is the title, the description the description, the text content the
// value; screen extents give position and size; the "click"/"press" action
// is "AXPress"; clicks and keys are synthesised by the AT-SPI registry. Menu
// bar entries read as "AXMenuBarItem" and the entries of their menus as
// "AXMenuItem"; single-line text fields as "AXTextField", multi-line ones as
// "AXTextArea". "AXURL" is a link's target, else a document's "DocURL".
// A value is settable when the element is editable and offers editable text.
//
// The screen counts as locked when the login manager's session says so
// (LockedHint) or a screen saver on the session bus is active; a question
// nobody answers counts as unlocked.
//
// The clipboard is the desktop shell's, used on the main thread: calls from
// other threads hop there and wait a bounded time. Without one every
// clipboard call answers "nothing".
//
// libatspi is process-global and not thread-safe: every instance shares one
// connection, used under one lock, on whichever thread calls (or on the main
// thread: see setAtspiMainThread).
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
    bool hasClipboard() override;
    ClipboardSnapshot snapshotClipboard() override;
    long clipboardChangeCount() override;
    std::optional<std::string> clipboardText() override;
    void restoreClipboard(const ClipboardSnapshot& snapshot) override;

    // The desktop shell's clipboard and the main queue it lives on; both
    // outlive this object, or are unset (null) before they go.
    void setClipboard(Clipboard* clipboard, Queue* mainQueue);

private:
    // Runs `work` with the clipboard on the main thread; nullopt without a
    // clipboard or when the main thread did not get to it in time.
    template <typename Result, typename Work>
    std::optional<Result> withClipboard(Work work);

    const Clock& clock_;
    std::mutex clipboardMutex_;
    Clipboard* clipboard_ = nullptr;
    Queue* mainQueue_ = nullptr;
};

// When the program shows GTK windows of its own, GTK's accessibility bridge
// serves them over libatspi's one bus connection from the main loop; from
// then on libatspi is used only on the main thread, and calls from other
// threads hop there (each a short round trip to another application). Set
// once, before anything uses accessibility.
void setAtspiMainThread(Queue* mainQueue);

// For LinuxApplications: whether a window of the process is the active one on
// the accessibility bus, and a request for it to come forward. Both do
// nothing (false) while accessibility is not allowed.
bool atspiApplicationIsActive(pid_t pid);
void atspiActivateApplication(pid_t pid);

}  // namespace velmora
