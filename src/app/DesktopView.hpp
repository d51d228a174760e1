#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TrayMenu.hpp"
#include "platform/Clipboard.hpp"
#include "platform/SecretBuffer.hpp"
#include "platform/WebView.hpp"

namespace velmora {

// What the settings window shows.
struct SettingsView {
    bool loginEnabled = false;
    std::string updateTitle = "Check for Updates…";
    // A failed update, or "You're up to date."; empty: nothing is shown.
    std::string updateStatus;

    bool operator==(const SettingsView&) const = default;
};

// What the user does in the tray and the settings window. Called on the main thread.
class DesktopViewEvents {
public:
    virtual ~DesktopViewEvents() = default;
    virtual void perform(MenuAction action) = 0;
    virtual void menuWillOpen() = 0;
    virtual void menuDidClose() = 0;
};

// The toolkit side of the desktop shell: the tray icon with its menu, the
// settings window and alerts. Implemented by the desktop module, which is the
// only code that maps the toolkit; every call on the main thread.
class DesktopView {
public:
    virtual ~DesktopView() = default;
    virtual void setApplicationIcon() = 0;
    virtual void createStatusItem() = 0;
    // The full item list of `trayMenuItems`: same length and kinds on every call.
    virtual void setMenu(const std::vector<MenuItemDescription>& items) = 0;
    // The status icon asks for attention (its attention icon) while a task
    // from the phone runs.
    virtual void setAttention(bool attention) { (void)attention; }
    // Keeps the settings window current, shown or not.
    virtual void updateSettings(const SettingsView& settings) = 0;
    // Shows the settings window and brings it to the front.
    virtual void showSettings(const SettingsView& settings) = 0;
    // A modal alert that does not block the caller.
    virtual void showAlert(const std::string& message, const std::string& informativeText) = 0;
    // The web application's window, made once and kept until quit; null when
    // it cannot be made. `events` outlives the view.
    virtual std::unique_ptr<WebView> makeWebView(WebViewEvents& events, const WebViewSettings& settings) = 0;
    // A password dialog explaining `reason`; `completion` (main thread, once)
    // gets the password, or nothing when the member dismissed it.
    virtual void askPassword(const std::string& reason,
                             std::function<void(std::optional<SecretBuffer>)> completion) = 0;
    // The toolkit's clipboard, owned by the view; null when it has none.
    virtual Clipboard* clipboard() = 0;
};

}  // namespace velmora

// The desktop module's one entry point: a view whose events go to `events`
// (which outlives it), or null when no display can be opened. Icons are also
// looked up in `extraIconFolder` when it is not empty.
extern "C" {
using VelmoraDesktopViewFactory = velmora::DesktopView* (*)(velmora::DesktopViewEvents* events,
                                                            const char* extraIconFolder);
}
#define VELMORA_DESKTOP_ENTRY_POINT "velmora_desktop_create_view"
