#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/SecretBuffer.hpp"

namespace velmora {

// A modal dialog asking the member for their login password: the reason, a
// hidden entry, "Cancel" and "Unlock". The password is handed on once and
// the entry's own copy is cleared; it is never shown, kept or logged.
// Main thread only.
class GtkPasswordDialog {
public:
    // The widget name tests find it by.
    static constexpr const char* kWidgetName = "velmora-password-dialog";

    // Shows the dialog above `parent` (none: above nothing) and returns at
    // once; `completion` runs once on the main thread with the password, or
    // nothing when the member cancelled or closed it.
    static void ask(GtkWindow* parent, const std::string& reason,
                    std::function<void(std::optional<SecretBuffer>)> completion);
};

}  // namespace velmora
