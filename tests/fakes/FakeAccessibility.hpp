#pragma once

// An accessibility tree built by the test, with presses and clicks that run
// the test's reactions, and a record of every synthesised mouse event.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Accessibility.hpp"
#include "platform/Clock.hpp"

namespace velmora::testing {

class FakeElement final : public AccessibilityElement {
public:
    explicit FakeElement(std::string role = "AXGroup") : role_(std::move(role)) {}

    std::string role() override { return role_; }
    std::optional<std::string> text(AccessibilityText attribute) override;
    std::optional<AccessibilityPoint> position() override { return position_; }
    std::optional<AccessibilitySize> size() override { return size_; }
    std::optional<std::vector<AccessibilityElementRef>> children() override;
    // "AXPress" runs the press reaction (none: the action fails).
    bool performAction(const std::string& action) override;
    bool isValueSettable() override { return valueSettable_; }
    // Settable values take the text (and run the edit reaction); others refuse.
    bool setValue(const std::string& value) override;
    // Counts, and succeeds unless made to fail; a focus that succeeds gives
    // the element the keyboard focus unless another window keeps it.
    bool focus() override;
    bool hasKeyboardFocus() override { return keyboardFocus_; }

    FakeElement& setText(AccessibilityText attribute, std::optional<std::string> text);
    FakeElement& setFrame(std::optional<AccessibilityPoint> position, std::optional<AccessibilitySize> size);
    FakeElement& onPress(std::function<bool()> reaction);
    FakeElement& onClick(std::function<void()> reaction);
    template <typename Element>
    std::shared_ptr<Element> add(std::shared_ptr<Element> child) {
        children_.push_back(child);
        return child;
    }
    void setChildrenUnreadable() { childrenReadable_ = false; }
    FakeElement& setValueSettable(bool settable) {
        valueSettable_ = settable;
        return *this;
    }
    // Settable, but every write is refused.
    FakeElement& setValueWritesFail(bool fails) {
        valueWritesFail_ = fails;
        return *this;
    }
    FakeElement& setFocusFails(bool fails) {
        focusFails_ = fails;
        return *this;
    }
    // Another window keeps the keyboard focus: focusing reports success, yet
    // keys would not reach this element.
    FakeElement& setFocusKeptElsewhere(bool kept) {
        focusKeptElsewhere_ = kept;
        if (kept) keyboardFocus_ = false;
        return *this;
    }
    FakeElement& onEdit(std::function<void(const std::string&)> reaction);
    int focuses() const { return focuses_; }

    int presses() const { return presses_; }
    int clicks() const { return clicks_; }
    // The deepest element under the point whose frame holds it, if any.
    FakeElement* hit(AccessibilityPoint point);
    void click() {
        ++clicks_;
        if (clickReaction_) clickReaction_();
    }

private:
    std::string role_;
    std::map<AccessibilityText, std::string> texts_;
    std::optional<AccessibilityPoint> position_;
    std::optional<AccessibilitySize> size_;
    std::vector<AccessibilityElementRef> children_;
    bool childrenReadable_ = true;
    std::function<bool()> pressReaction_;
    std::function<void()> clickReaction_;
    int presses_ = 0;
    int clicks_ = 0;
    bool valueSettable_ = false;
    bool focusFails_ = false;
    bool focusKeptElsewhere_ = false;
    bool keyboardFocus_ = false;
    bool valueWritesFail_ = false;
    std::function<void(const std::string&)> editReaction_;
    int focuses_ = 0;
};

std::shared_ptr<FakeElement> fakeElement(const std::string& role, const std::string& title = {});

class FakeAccessibility final : public Accessibility {
public:
    explicit FakeAccessibility(const Clock& clock) : clock_(clock) {}

    bool isTrusted() override { return trusted_; }
    // Every process has one unless marked otherwise.
    bool hasApplication(pid_t pid) override { return !withoutApplication_.contains(pid); }
    AccessibilityElementRef focusedWindow(pid_t pid) override;
    // Refuses while the app's windows are made inactive or when the point is
    // not the centre of the target's frame now; otherwise records the button
    // events with the clock's time and clicks what is under the point.
    bool leftClick(AccessibilityElement& target, AccessibilityPoint point) override;

    AccessibilityElementRef applicationElement(pid_t pid) override;
    // Refuses unless the target has the keyboard focus; records the key
    // events with the clock's time and runs the Return reaction.
    bool pressReturn(AccessibilityElement& target) override;
    bool clipboardFollowsCopies() override { return hasClipboard_ && clipboardFollowsCopies_; }
    bool screenIsLocked() override { return screenLocked_; }
    bool hasClipboard() override { return hasClipboard_; }
    ClipboardSnapshot snapshotClipboard() override;
    long clipboardChangeCount() override {
        ++clipboardUses_;
        return changeCount_;
    }
    // The kPlainText data of the first item that has it.
    std::optional<std::string> clipboardText() override;
    void restoreClipboard(const ClipboardSnapshot& snapshot) override;

    static constexpr const char* kPlainText = "text/plain;charset=utf-8";

    void setTrusted(bool trusted) { trusted_ = trusted; }
    void setApplicationElement(pid_t pid, std::shared_ptr<FakeElement> application);
    void setScreenLocked(bool locked) { screenLocked_ = locked; }
    void setReturnFails(bool fails) { returnFails_ = fails; }
    // Another application's window is the active one: clicks are refused.
    void setInactive(bool inactive) { inactive_ = inactive; }
    void setHasClipboard(bool has) { hasClipboard_ = has; }
    // As on Wayland: a clipboard, but not one that sees other applications' copies.
    void setClipboardFollowsCopies(bool follows) { clipboardFollowsCopies_ = follows; }
    // Every call that read or wrote the clipboard.
    int clipboardUses() const { return clipboardUses_; }
    // Return keys refused because the target did not have the focus.
    int refusedKeys() const { return refusedKeys_; }
    void onReturn(std::function<void()> reaction) { returnReaction_ = std::move(reaction); }
    // Replaces the clipboard's content, as a copy in any application would.
    void writeClipboard(std::vector<ClipboardSnapshot::Item> items);
    void writeClipboardText(const std::string& text);
    const std::vector<ClipboardSnapshot::Item>& clipboardItems() const { return clipboard_; }
    void setFocusedWindow(pid_t pid, std::shared_ptr<FakeElement> window);
    void setClicksFail(bool fail) { clicksFail_ = fail; }
    void setWithoutApplication(pid_t pid) { withoutApplication_.insert(pid); }

    struct MouseEvent {
        std::string kind;  // "down" or "up"
        AccessibilityPoint point;
        std::chrono::steady_clock::time_point time;
    };
    const std::vector<MouseEvent>& mouseEvents() const { return mouseEvents_; }
    // Return key events, kind "down" or "up" (point unused).
    const std::vector<MouseEvent>& keyEvents() const { return keyEvents_; }

private:
    const Clock& clock_;
    bool trusted_ = true;
    bool clicksFail_ = false;
    std::map<pid_t, std::shared_ptr<FakeElement>> windows_;
    std::set<pid_t> withoutApplication_;
    std::vector<MouseEvent> mouseEvents_;
    std::map<pid_t, std::shared_ptr<FakeElement>> applications_;
    bool screenLocked_ = false;
    bool returnFails_ = false;
    bool inactive_ = false;
    std::function<void()> returnReaction_;
    std::vector<MouseEvent> keyEvents_;
    bool hasClipboard_ = true;
    bool clipboardFollowsCopies_ = true;
    int clipboardUses_ = 0;
    int refusedKeys_ = 0;
    std::vector<ClipboardSnapshot::Item> clipboard_;
    long changeCount_ = 0;
};

}  // namespace velmora::testing
