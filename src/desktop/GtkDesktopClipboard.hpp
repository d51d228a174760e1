#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/Clipboard.hpp"

namespace velmora {

// The desktop's general clipboard (the X CLIPBOARD selection) through GTK.
// One item at most: a snapshot holds the bytes of each of its formats, read
// up to a bound, and putting it back makes this program the owner that
// serves those bytes. Main thread only; reads wait on the main loop for the
// owner's answer (GTK gives up on an owner after 30 s).
class GtkDesktopClipboard final : public Clipboard {
public:
    // Formats and bytes one snapshot keeps at most, and how long it reads.
    static constexpr int kMaximumFormats = 32;
    static constexpr std::size_t kMaximumBytes = 32 * 1024 * 1024;
    static constexpr gint64 kMaximumReadMicroseconds = 10 * G_USEC_PER_SEC;

    GtkDesktopClipboard();
    ~GtkDesktopClipboard() override;
    GtkDesktopClipboard(const GtkDesktopClipboard&) = delete;
    GtkDesktopClipboard& operator=(const GtkDesktopClipboard&) = delete;

    ClipboardSnapshot snapshot() override;
    long changeCount() override { return changes_; }
    std::optional<std::string> text() override;
    void restore(const ClipboardSnapshot& snapshot) override;

private:
    static void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self);

    GtkClipboard* clipboard_;
    gulong ownerChange_ = 0;
    long changes_ = 0;
};

}  // namespace velmora
