#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/Clipboard.hpp"

namespace velmora {

// The desktop's general clipboard (the X CLIPBOARD selection) through GTK;
// on a Wayland display it is never read or written (followsOtherApplications).
// One item at most: a snapshot holds the bytes of each of its formats, read
// up to a bound, and putting it back makes this program the owner that
// serves those bytes. Main thread only. Reads use GTK's asynchronous
// requests (never gtk_clipboard_wait_*, whose nested main loop would run
// everything else, a quit included, inside the read); each read has a
// deadline of its own on the main loop, and an owner that answers later is
// not waited for.
class GtkDesktopClipboard final : public Clipboard {
public:
    // Formats and bytes one snapshot keeps at most, and how long one read may take.
    static constexpr int kMaximumFormats = 32;
    static constexpr std::size_t kMaximumBytes = 32 * 1024 * 1024;
    static constexpr guint kMaximumReadMilliseconds = 10 * 1000;

    explicit GtkDesktopClipboard(guint readMilliseconds = kMaximumReadMilliseconds);
    ~GtkDesktopClipboard() override;
    GtkDesktopClipboard(const GtkDesktopClipboard&) = delete;
    GtkDesktopClipboard& operator=(const GtkDesktopClipboard&) = delete;

    void requestSnapshot(std::function<void(ClipboardSnapshot)> done) override;
    long changeCount() override { return changes_; }
    void requestText(std::function<void(std::optional<std::string>)> done) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    // False on a Wayland display: there an unfocused client neither sees
    // another application's copy nor may set the selection.
    bool followsOtherApplications() const override { return followsOthers_; }

private:
    static void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self);

    GtkClipboard* clipboard_;
    guint readMilliseconds_;
    gulong ownerChange_ = 0;
    long changes_ = 0;
    bool followsOthers_ = true;
};

}  // namespace velmora
