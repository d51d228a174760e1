#include "fakes/FakeAccessibility.hpp"

namespace velmora::testing {

std::optional<std::string> FakeElement::text(AccessibilityText attribute) {
    auto it = texts_.find(attribute);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<AccessibilityElementRef>> FakeElement::children() {
    if (!childrenReadable_) return std::nullopt;
    return children_;
}

bool FakeElement::performAction(const std::string& action) {
    if (action != "AXPress") return false;
    ++presses_;
    return pressReaction_ ? pressReaction_() : false;
}

bool FakeElement::setValue(const std::string& value) {
    if (!valueSettable_ || valueWritesFail_) return false;
    texts_[AccessibilityText::value] = value;
    if (editReaction_) editReaction_(value);
    return true;
}

bool FakeElement::focus() {
    ++focuses_;
    if (focusFails_) return false;
    keyboardFocus_ = !focusKeptElsewhere_;
    return true;
}

FakeElement& FakeElement::onEdit(std::function<void(const std::string&)> reaction) {
    editReaction_ = std::move(reaction);
    return *this;
}

FakeElement& FakeElement::setText(AccessibilityText attribute, std::optional<std::string> text) {
    if (text) {
        texts_[attribute] = *text;
    } else {
        texts_.erase(attribute);
    }
    return *this;
}

FakeElement& FakeElement::setFrame(std::optional<AccessibilityPoint> position, std::optional<AccessibilitySize> size) {
    position_ = position;
    size_ = size;
    return *this;
}

FakeElement& FakeElement::onPress(std::function<bool()> reaction) {
    pressReaction_ = std::move(reaction);
    return *this;
}

FakeElement& FakeElement::onClick(std::function<void()> reaction) {
    clickReaction_ = std::move(reaction);
    return *this;
}

FakeElement* FakeElement::hit(AccessibilityPoint point) {
    for (const auto& child : children_) {
        auto* fake = dynamic_cast<FakeElement*>(child.get());
        if (auto* found = fake ? fake->hit(point) : nullptr) return found;
    }
    if (position_ && size_ && point.x >= position_->x && point.x < position_->x + size_->width &&
        point.y >= position_->y && point.y < position_->y + size_->height) {
        return this;
    }
    return nullptr;
}

std::shared_ptr<FakeElement> fakeElement(const std::string& role, const std::string& title) {
    auto element = std::make_shared<FakeElement>(role);
    if (!title.empty()) element->setText(AccessibilityText::title, title);
    return element;
}

AccessibilityElementRef FakeAccessibility::focusedWindow(pid_t pid) {
    auto it = windows_.find(pid);
    return it == windows_.end() ? nullptr : it->second;
}

void FakeAccessibility::setFocusedWindow(pid_t pid, std::shared_ptr<FakeElement> window) {
    if (window) {
        windows_[pid] = std::move(window);
    } else {
        windows_.erase(pid);
    }
}

bool FakeAccessibility::leftClick(AccessibilityElement& target, AccessibilityPoint point) {
    if (clicksFail_ || inactive_) return false;
    auto position = target.position();
    auto size = target.size();
    if (!position || !size || position->x + size->width * 0.5 != point.x ||
        position->y + size->height * 0.5 != point.y) {
        return false;
    }
    mouseEvents_.push_back({"down", point, clock_.monotonicNow()});
    clock_.sleepFor(std::chrono::duration<double>(0.05));
    mouseEvents_.push_back({"up", point, clock_.monotonicNow()});
    for (const auto& [pid, window] : windows_) {
        if (auto* target = window->hit(point)) {
            target->click();
            break;
        }
    }
    return true;
}

AccessibilityElementRef FakeAccessibility::applicationElement(pid_t pid) {
    auto it = applications_.find(pid);
    return it == applications_.end() ? nullptr : it->second;
}

void FakeAccessibility::setApplicationElement(pid_t pid, std::shared_ptr<FakeElement> application) {
    if (application) {
        applications_[pid] = std::move(application);
    } else {
        applications_.erase(pid);
    }
}

bool FakeAccessibility::pressReturn(AccessibilityElement& target) {
    if (returnFails_) return false;
    if (!target.hasKeyboardFocus()) {
        ++refusedKeys_;
        return false;
    }
    keyEvents_.push_back({"down", {}, clock_.monotonicNow()});
    clock_.sleepFor(std::chrono::duration<double>(0.05));
    keyEvents_.push_back({"up", {}, clock_.monotonicNow()});
    if (returnReaction_) returnReaction_();
    return true;
}

ClipboardSnapshot FakeAccessibility::snapshotClipboard() {
    ++clipboardUses_;
    return ClipboardSnapshot{clipboard_};
}

std::optional<std::string> FakeAccessibility::clipboardText() {
    ++clipboardUses_;
    for (const auto& item : clipboard_) {
        for (const auto& [type, data] : item.typesAndData) {
            if (type == kPlainText) return data;
        }
    }
    return std::nullopt;
}

void FakeAccessibility::restoreClipboard(const ClipboardSnapshot& snapshot) {
    ++clipboardUses_;
    clipboard_.clear();
    ++changeCount_;
    if (snapshot.items.empty()) return;
    clipboard_ = snapshot.items;
    ++changeCount_;
}

void FakeAccessibility::writeClipboard(std::vector<ClipboardSnapshot::Item> items) {
    clipboard_ = std::move(items);
    ++changeCount_;
}

void FakeAccessibility::writeClipboardText(const std::string& text) {
    writeClipboard({ClipboardSnapshot::Item{{{kPlainText, text}}}});
}

}  // namespace velmora::testing
