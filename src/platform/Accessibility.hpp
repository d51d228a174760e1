#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace velmora {

// Screen coordinates: origin at the top left of the whole screen, in pixels.
struct AccessibilityPoint {
    double x = 0;
    double y = 0;
};

struct AccessibilitySize {
    double width = 0;
    double height = 0;
};

// The text attributes of an element, in the desktop-independent vocabulary the
// drivers are written in ("AXValue", "AXTitle", "AXDescription", "AXHelp", and
// "AXURL" read as the absolute text of the address).
enum class AccessibilityText { value, title, description, help, url };

// One node of another application's accessibility tree. Every read goes to the
// application at the time of the call; an element whose application went away
// reads as unreadable (nullopt, empty, false), never as an error.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
    // "AXButton" for push buttons, "AXWindow" for windows, another "AX…" name
    // or the empty text for the rest.
    virtual std::string role() = 0;
    // Nullopt when the attribute cannot be read or is not text.
    virtual std::optional<std::string> text(AccessibilityText attribute) = 0;
    // "AXPosition" (top left corner) and "AXSize"; nullopt when unreadable.
    virtual std::optional<AccessibilityPoint> position() = 0;
    virtual std::optional<AccessibilitySize> size() = 0;
    // "AXChildren" in their order; nullopt when unreadable.
    virtual std::optional<std::vector<std::shared_ptr<AccessibilityElement>>> children() = 0;
    // Performs a named action ("AXPress"); false when the element has no such
    // action or the application refused it.
    virtual bool performAction(const std::string& action) = 0;
    // Whether "AXValue" may be written, and writing it; false when it cannot
    // (as for an element that offers no writes at all).
    virtual bool isValueSettable() { return false; }
    virtual bool setValue(const std::string&) { return false; }
    // Sets "AXFocused" to true; false when the application refused.
    virtual bool focus() { return false; }
    // Whether this element has the keyboard focus and its window is the
    // active one, so that a key typed now reaches it; false when unreadable.
    virtual bool hasKeyboardFocus() { return false; }
};

using AccessibilityElementRef = std::shared_ptr<AccessibilityElement>;

// What the clipboard held at one moment: its items in order, each with the
// bytes of every type it offered.
struct ClipboardSnapshot {
    struct Item {
        std::vector<std::pair<std::string, std::string>> typesAndData;
    };
    std::vector<Item> items;
};

// What the program may see and do through the desktop's accessibility
// interface. Calls block the calling thread (never the main thread) for the
// round trips to the other application.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether the member lets this program use accessibility; the program
    // never grants that to itself.
    virtual bool isTrusted() = 0;
    // Whether the process shows an application on the accessibility
    // interface (of an application's processes, usually only one does).
    virtual bool hasApplication(pid_t pid) = 0;
    // "AXFocusedWindow" of the application with this process id; null when
    // it has none or cannot be read.
    virtual AccessibilityElementRef focusedWindow(pid_t pid) = 0;
    // A synthesised left click at `point`, the centre of `target`'s frame as
    // just read: button down, 0.05 s on the clock, button up. The button goes
    // down only while `target`'s window is the active one and its frame still
    // has that centre (checked just before): a click never lands on a window
    // that came over the app, or on whatever moved under the point. False
    // when refused or when the events could not be made.
    virtual bool leftClick(AccessibilityElement& target, AccessibilityPoint point) = 0;

    // The application element itself: its windows and its menu bar (menu bar
    // items "AXMenuBarItem", their menus' entries "AXMenuItem") are below it.
    // Null when the application shows none.
    virtual AccessibilityElementRef applicationElement(pid_t pid) = 0;
    // A synthesised Return key (key down, 0.05 s, key up) for `target`, sent
    // only while `target` has the keyboard focus in the active window (checked
    // just before the key goes out): a key never goes to a window that was not
    // verified. False when refused or when the events could not be made.
    virtual bool pressReturn(AccessibilityElement& target) = 0;
    // Whether the member's session is locked (the screen is not theirs to see).
    virtual bool screenIsLocked() = 0;

    // Whether the program can reach the general clipboard at all (it cannot
    // without a desktop shell).
    virtual bool hasClipboard() = 0;
    // The general clipboard. The change count moves every time anyone
    // writes it; plain text is nullopt when it holds none.
    virtual ClipboardSnapshot snapshotClipboard() = 0;
    virtual long clipboardChangeCount() = 0;
    virtual std::optional<std::string> clipboardText() = 0;
    // Clears the clipboard and, when the snapshot has items, writes them back.
    virtual void restoreClipboard(const ClipboardSnapshot& snapshot) = 0;
    // Whether a copy made in another application can be read here and the
    // clipboard put back afterwards. Not on Wayland, where only the client
    // with the keyboard focus may read or set the clipboard.
    virtual bool clipboardFollowsCopies() { return hasClipboard(); }
};

}  // namespace velmora
