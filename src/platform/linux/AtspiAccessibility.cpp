#include "platform/linux/AtspiAccessibility.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/Error.hpp"
#include "platform/linux/AtspiHelperConnection.hpp"

namespace velmora {
namespace {

using Steady = std::chrono::steady_clock;

// An element the helper handed out: a number that means something only to
// that helper. Once the helper is gone (hung and killed, or ended) every read
// is unreadable, without asking anyone.
class HelperElement final : public AccessibilityElement {
public:
    HelperElement(std::shared_ptr<AtspiHelperConnection> helper, std::uint64_t id, std::chrono::milliseconds patience)
        : helper_(std::move(helper)), id_(id), patience_(patience) {}
    ~HelperElement() override { helper_->release(id_); }

    // An element keeps its role for its life: read once.
    std::string role() override {
        std::lock_guard lock(roleMutex_);
        if (!role_) role_ = atspiResultText(ask(AtspiOperation::role));
        return role_.value_or("");
    }

    std::optional<std::string> text(AccessibilityText attribute) override {
        AtspiRequest request = make(AtspiOperation::text);
        request.attribute = attribute;
        return atspiResultText(send(std::move(request)));
    }

    std::optional<AccessibilityPoint> position() override {
        auto rect = atspiResultRect(ask(AtspiOperation::extents));
        if (!rect) return std::nullopt;
        return AccessibilityPoint{rect->x, rect->y};
    }

    std::optional<AccessibilitySize> size() override {
        auto rect = atspiResultRect(ask(AtspiOperation::extents));
        if (!rect) return std::nullopt;
        return AccessibilitySize{rect->width, rect->height};
    }

    std::optional<std::vector<AccessibilityElementRef>> children() override {
        auto ids = atspiResultElements(ask(AtspiOperation::children));
        if (!ids) return std::nullopt;
        std::vector<AccessibilityElementRef> children;
        children.reserve(ids->size());
        for (auto id : *ids) children.push_back(std::make_shared<HelperElement>(helper_, id, patience_));
        return children;
    }

    bool performAction(const std::string& action) override {
        if (action != "AXPress") return false;
        return atspiResultBool(ask(AtspiOperation::press));
    }

    bool isValueSettable() override { return atspiResultBool(ask(AtspiOperation::isValueSettable)); }

    bool setValue(const std::string& value) override {
        AtspiRequest request = make(AtspiOperation::setValue);
        request.value = value;
        return atspiResultBool(send(std::move(request)));
    }

    bool focus() override { return atspiResultBool(ask(AtspiOperation::focus)); }

    bool hasKeyboardFocus() override { return atspiResultBool(ask(AtspiOperation::hasKeyboardFocus)); }

    // Return for this element, which the helper sends only while the element
    // has the keyboard focus in the active window.
    bool pressReturn() { return atspiResultBool(ask(AtspiOperation::key)); }

    // The left button at the point for this element, through its own helper,
    // which refuses the press unless the element's window is active and the
    // point is still the element's centre. A press that went out is released.
    bool click(std::int64_t x, std::int64_t y, const Clock& clock) {
        AtspiRequest request = make(AtspiOperation::mouse);
        request.x = x;
        request.y = y;
        request.value = "press";
        if (!atspiResultBool(send(request))) return false;
        clock.sleepFor(std::chrono::duration<double>(0.05));
        request.value = "release";
        return atspiResultBool(send(std::move(request)));
    }

private:
    AtspiRequest make(AtspiOperation operation) const {
        AtspiRequest request;
        request.operation = operation;
        request.element = id_;
        return request;
    }
    nlohmann::json ask(AtspiOperation operation) { return send(make(operation)); }
    nlohmann::json send(AtspiRequest request) {
        if (!helper_->isAlive()) return nullptr;
        return helper_->call(std::move(request), Steady::now() + patience_)
            .value_or(nullptr);
    }

    std::shared_ptr<AtspiHelperConnection> helper_;
    std::uint64_t id_;
    std::chrono::milliseconds patience_;
    std::mutex roleMutex_;
    std::optional<std::string> role_;
};

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> atspiHelperCandidates(const std::string& executablePath) {
    std::string bin = folderOf(executablePath);
    return {bin + "/" + kAtspiHelperFileName, bin + "/../lib/velmora-zovovud/" + kAtspiHelperFileName};
}

std::string atspiHelperPath(const std::string& executablePath) {
    auto candidates = atspiHelperCandidates(executablePath);
    for (const auto& candidate : candidates) {
        if (isExecutableFile(candidate)) return candidate;
    }
    return candidates.front();
}

// The clipboard and its queue, shared with the tasks posted to the main
// thread (which may run after the object that posted them is gone); waits
// end when `generation` moves.
struct AtspiAccessibility::ClipboardLink {
    std::mutex mutex;
    std::condition_variable changed;
    Clipboard* clipboard = nullptr;
    Queue* mainQueue = nullptr;
    bool followsCopies = false;
    long generation = 0;
};

AtspiAccessibility::AtspiAccessibility(const Clock& clock, Processes& processes, std::string helperPath,
                                       std::chrono::milliseconds requestPatience)
    : clock_(clock),
      processes_(processes),
      helperPath_(std::move(helperPath)),
      requestPatience_(requestPatience),
      clipboard_(std::make_shared<ClipboardLink>()) {}

AtspiAccessibility::~AtspiAccessibility() {
    std::shared_ptr<AtspiHelperConnection> helper;
    {
        std::lock_guard lock(helperMutex_);
        helper = std::move(helper_);
    }
    if (helper) helper->stop();
}

std::shared_ptr<AtspiHelperConnection> AtspiAccessibility::helper() {
    std::lock_guard lock(helperMutex_);
    if (helper_ && helper_->isAlive()) return helper_;
    helper_.reset();
    try {
        helper_ = AtspiHelperConnection::start(processes_, helperPath_);
    } catch (const Error&) {
        // Not installed or not startable: accessibility reads as unavailable.
    }
    return helper_;
}

std::optional<nlohmann::json> AtspiAccessibility::request(AtspiRequest request) {
    auto connection = helper();
    if (!connection) return std::nullopt;
    return connection->call(std::move(request), Steady::now() + requestPatience_);
}

bool AtspiAccessibility::isTrusted() {
    AtspiRequest trusted;
    trusted.operation = AtspiOperation::trusted;
    return atspiResultBool(request(trusted).value_or(nullptr));
}

bool AtspiAccessibility::hasApplication(pid_t pid) {
    AtspiRequest asked;
    asked.operation = AtspiOperation::hasApplication;
    asked.pid = pid;
    return atspiResultBool(request(asked).value_or(nullptr));
}

AccessibilityElementRef AtspiAccessibility::focusedWindow(pid_t pid) {
    auto connection = helper();
    if (!connection) return nullptr;
    AtspiRequest asked;
    asked.operation = AtspiOperation::focusedWindow;
    asked.pid = pid;
    auto id = atspiResultElement(connection->call(asked, Steady::now() + requestPatience_).value_or(nullptr));
    return id ? std::make_shared<HelperElement>(connection, *id, requestPatience_) : nullptr;
}

AccessibilityElementRef AtspiAccessibility::applicationElement(pid_t pid) {
    auto connection = helper();
    if (!connection) return nullptr;
    AtspiRequest asked;
    asked.operation = AtspiOperation::applicationElement;
    asked.pid = pid;
    auto id = atspiResultElement(connection->call(asked, Steady::now() + requestPatience_).value_or(nullptr));
    return id ? std::make_shared<HelperElement>(connection, *id, requestPatience_) : nullptr;
}

bool AtspiAccessibility::leftClick(AccessibilityElement& target, AccessibilityPoint point) {
    // Only an element of this helper can be checked, and so be clicked.
    auto* element = dynamic_cast<HelperElement*>(&target);
    if (!element || !std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    auto x = static_cast<std::int64_t>(point.x);
    auto y = static_cast<std::int64_t>(point.y);
    if (std::llabs(x) > kAtspiMaximumCoordinate || std::llabs(y) > kAtspiMaximumCoordinate) return false;
    return element->click(x, y, clock_);
}

bool AtspiAccessibility::pressReturn(AccessibilityElement& target) {
    // Only an element of this helper can be checked, and so be typed into.
    auto* element = dynamic_cast<HelperElement*>(&target);
    return element && element->pressReturn();
}

bool AtspiAccessibility::screenIsLocked() {
    AtspiRequest asked;
    asked.operation = AtspiOperation::screenIsLocked;
    return atspiResultBool(request(asked).value_or(nullptr));
}

bool AtspiAccessibility::applicationIsActive(pid_t pid) {
    AtspiRequest asked;
    asked.operation = AtspiOperation::isActive;
    asked.pid = pid;
    return atspiResultBool(request(asked).value_or(nullptr));
}

void AtspiAccessibility::activateApplication(pid_t pid, const std::string& busName) {
    AtspiRequest asked;
    asked.operation = AtspiOperation::activate;
    asked.pid = pid;
    if (isApplicationBusName(busName)) asked.value = busName;
    request(asked);
}

bool AtspiAccessibility::hasClipboard() {
    std::lock_guard lock(clipboard_->mutex);
    return clipboard_->clipboard != nullptr;
}

bool AtspiAccessibility::clipboardFollowsCopies() {
    std::lock_guard lock(clipboard_->mutex);
    return clipboard_->clipboard != nullptr && clipboard_->followsCopies;
}

void AtspiAccessibility::setClipboard(Clipboard* clipboard, Queue* mainQueue) {
    std::lock_guard lock(clipboard_->mutex);
    clipboard_->clipboard = clipboard;
    clipboard_->mainQueue = mainQueue;
    clipboard_->followsCopies = clipboard && clipboard->followsOtherApplications();
    ++clipboard_->generation;
    clipboard_->changed.notify_all();
}

template <typename Result>
std::optional<Result> AtspiAccessibility::withClipboard(
    std::function<void(Clipboard&, std::function<void(Result)>)> start) {
    struct Wait {
        std::optional<Result> result;
    };
    auto link = clipboard_;
    auto wait = std::make_shared<Wait>();
    long generation = 0;
    {
        std::lock_guard lock(link->mutex);
        if (!link->clipboard || !link->mainQueue) return std::nullopt;
        generation = link->generation;
        // Runs on the main thread, where the clipboard is set and unset: the
        // clipboard it finds there is alive for the length of the task.
        link->mainQueue->async([link, wait, generation, start = std::move(start)] {
            Clipboard* clipboard = nullptr;
            {
                std::lock_guard lock(link->mutex);
                if (link->generation != generation) return;
                clipboard = link->clipboard;
            }
            if (!clipboard) return;
            try {
                start(*clipboard, [link, wait](Result result) {
                    std::lock_guard lock(link->mutex);
                    wait->result = std::move(result);
                    link->changed.notify_all();
                });
            } catch (...) {
                // The waiter reads nothing at its deadline.
            }
        });
    }
    std::unique_lock lock(link->mutex);
    link->changed.wait_until(lock, Steady::now() + kClipboardPatience,
                             [&] { return wait->result.has_value() || link->generation != generation; });
    return std::move(wait->result);
}

ClipboardSnapshot AtspiAccessibility::snapshotClipboard() {
    return withClipboard<ClipboardSnapshot>([](Clipboard& clipboard, std::function<void(ClipboardSnapshot)> done) {
               clipboard.requestSnapshot(std::move(done));
           })
        .value_or(ClipboardSnapshot{});
}

long AtspiAccessibility::clipboardChangeCount() {
    return withClipboard<long>([](Clipboard& clipboard, std::function<void(long)> done) {
               done(clipboard.changeCount());
           })
        .value_or(0);
}

std::optional<std::string> AtspiAccessibility::clipboardText() {
    return withClipboard<std::optional<std::string>>(
               [](Clipboard& clipboard, std::function<void(std::optional<std::string>)> done) {
                   clipboard.requestText(std::move(done));
               })
        .value_or(std::nullopt);
}

void AtspiAccessibility::restoreClipboard(const ClipboardSnapshot& snapshot) {
    withClipboard<bool>([snapshot](Clipboard& clipboard, std::function<void(bool)> done) {
        clipboard.restore(snapshot);
        done(true);
    });
}

}  // namespace velmora
