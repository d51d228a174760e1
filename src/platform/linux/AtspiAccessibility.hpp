#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Accessibility.hpp"
#include "platform/Clipboard.hpp"
#include "platform/Clock.hpp"
#include "platform/Dispatch.hpp"
#include "platform/Process.hpp"
#include "platform/linux/AtspiProtocol.hpp"

namespace velmora {

class AtspiHelperConnection;

// The helper's file name, and where it may be, in order: beside the
// executable (the build tree, and a per-user installation's version folder),
// then in lib/velmora-zovovud/ next to the executable's bin/.
inline constexpr const char* kAtspiHelperFileName = "velmora-zovovud-accessibility";
std::vector<std::string> atspiHelperCandidates(const std::string& executablePath);
// The first candidate that is an executable file; the first candidate when
// none is (starting it then fails, and accessibility reads as not allowed).
std::string atspiHelperPath(const std::string& executablePath);

// Accessibility over AT-SPI, used through the accessibility helper
// (velmora-zovovud-accessibility): a child process without GTK that owns the
// libatspi connection. Every call is one round trip to it with a deadline,
// made on the calling thread (never the main thread); the helper is started
// on first use, and again after it ended. A helper that misses a deadline is
// killed and what was asked reads as unreadable (nullopt, empty, false), as
// do the elements it had handed out. The program itself never loads libatspi,
// so another application's tree never holds up the GTK thread.
//
// The clipboard is the desktop shell's, on the main thread: a call from
// another thread asks the main thread for it and waits a bounded time, and
// the main thread never waits for the clipboard's owner. Without one every
// clipboard call answers "nothing".
class AtspiAccessibility final : public Accessibility {
public:
    // How long one request to the helper may take: longer than a few calls to
    // an application that does not answer (the helper gives each 3 s).
    static constexpr std::chrono::seconds kRequestPatience{15};
    // How long a clipboard read waits for the main thread and the owner's
    // answer: longer than the desktop clipboard's own 10 s deadline.
    static constexpr std::chrono::seconds kClipboardPatience{15};

    AtspiAccessibility(const Clock& clock, Processes& processes, std::string helperPath,
                       std::chrono::milliseconds requestPatience = kRequestPatience);
    // Ends the helper; never waits for it.
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    bool isTrusted() override;
    bool hasApplication(pid_t pid) override;
    AccessibilityElementRef focusedWindow(pid_t pid) override;
    bool leftClick(AccessibilityElement& target, AccessibilityPoint point) override;
    AccessibilityElementRef applicationElement(pid_t pid) override;
    bool pressReturn(AccessibilityElement& target) override;
    bool screenIsLocked() override;
    bool hasClipboard() override;
    ClipboardSnapshot snapshotClipboard() override;
    long clipboardChangeCount() override;
    std::optional<std::string> clipboardText() override;
    void restoreClipboard(const ClipboardSnapshot& snapshot) override;
    bool clipboardFollowsCopies() override;

    // For LinuxApplications: whether a window of the process is the active
    // one on the accessibility bus, and a request for it to come forward:
    // through org.freedesktop.Application.Activate of `busName` when given
    // (the app's own activation, which a Wayland compositor honours), then a
    // focus request to its windows. Both do nothing (false) while
    // accessibility is not allowed.
    bool applicationIsActive(pid_t pid);
    void activateApplication(pid_t pid, const std::string& busName = {});

    // The desktop shell's clipboard and the main queue it lives on. Set on the
    // main thread; unset (null) there before either goes, which also ends
    // every clipboard wait at once.
    void setClipboard(Clipboard* clipboard, Queue* mainQueue);

private:
    struct ClipboardLink;
    // Runs `start` with the clipboard on the main thread and waits for the
    // result it hands to its completion; nullopt without a clipboard, when
    // the clipboard is unset meanwhile, or at the deadline.
    template <typename Result>
    std::optional<Result> withClipboard(std::function<void(Clipboard&, std::function<void(Result)>)> start);

    std::shared_ptr<AtspiHelperConnection> helper();
    std::optional<nlohmann::json> request(AtspiRequest request);

    const Clock& clock_;
    Processes& processes_;
    std::string helperPath_;
    std::chrono::milliseconds requestPatience_;
    std::mutex helperMutex_;
    std::shared_ptr<AtspiHelperConnection> helper_;
    std::shared_ptr<ClipboardLink> clipboard_;
};

}  // namespace velmora
