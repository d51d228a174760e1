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
};

std::shared_ptr<FakeElement> fakeElement(const std::string& role, const std::string& title = {});

class FakeAccessibility final : public Accessibility {
public:
    explicit FakeAccessibility(const Clock& clock) : clock_(clock) {}

    bool isTrusted() override { return trusted_; }
    // Every process has one unless marked otherwise.
    bool hasApplication(pid_t pid) override { return !withoutApplication_.contains(pid); }
    AccessibilityElementRef focusedWindow(pid_t pid) override;
    // Records the button events with the clock's time and clicks what is under the point.
    bool leftClick(AccessibilityPoint point) override;

    void setTrusted(bool trusted) { trusted_ = trusted; }
    void setFocusedWindow(pid_t pid, std::shared_ptr<FakeElement> window);
    void setClicksFail(bool fail) { clicksFail_ = fail; }
    void setWithoutApplication(pid_t pid) { withoutApplication_.insert(pid); }

    struct MouseEvent {
        std::string kind;  // "down" or "up"
        AccessibilityPoint point;
        std::chrono::steady_clock::time_point time;
    };
    const std::vector<MouseEvent>& mouseEvents() const { return mouseEvents_; }

private:
    const Clock& clock_;
    bool trusted_ = true;
    bool clicksFail_ = false;
    std::map<pid_t, std::shared_ptr<FakeElement>> windows_;
    std::set<pid_t> withoutApplication_;
    std::vector<MouseEvent> mouseEvents_;
};

}  // namespace velmora::testing
