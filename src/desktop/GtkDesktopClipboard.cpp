#include "desktop/GtkDesktopClipboard.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// Formats that describe the selection rather than hold its content.
bool isProtocolTarget(const char* name) {
    static constexpr const char* kProtocol[] = {"TARGETS",          "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS",
                                                "DELETE",           "INSERT_PROPERTY", "INSERT_SELECTION",
                                                "_GTK_TEXT_BUFFER_CONTENTS"};
    for (const char* protocol : kProtocol) {
        if (std::strcmp(name, protocol) == 0) return true;
    }
    return false;
}

// The bytes the clipboard serves after a restore; GTK owns it from
// gtk_clipboard_set_with_data until it calls clearServed.
struct Served {
    std::vector<std::pair<std::string, std::string>> formats;
};

void serve(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data) {
    auto* served = static_cast<Served*>(data);
    if (index >= served->formats.size()) return;
    const auto& [format, bytes] = served->formats[index];
    gtk_selection_data_set(selection, gdk_atom_intern(format.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

void clearServed(GtkClipboard*, gpointer data) { delete static_cast<Served*>(data); }

}  // namespace

GtkDesktopClipboard::GtkDesktopClipboard() : clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
    // Other applications' copies are seen only when the display reports
    // changes of the selection's owner.
    if (GdkDisplay* display = gdk_display_get_default()) {
        gdk_display_request_selection_notification(display, GDK_SELECTION_CLIPBOARD);
    }
    ownerChange_ = g_signal_connect(clipboard_, "owner-change", G_CALLBACK(onOwnerChange), this);
}

GtkDesktopClipboard::~GtkDesktopClipboard() { g_signal_handler_disconnect(clipboard_, ownerChange_); }

void GtkDesktopClipboard::onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self) {
    ++static_cast<GtkDesktopClipboard*>(self)->changes_;
}

ClipboardSnapshot GtkDesktopClipboard::snapshot() {
    ClipboardSnapshot snapshot;
    GdkAtom* targets = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard_, &targets, &count) || !targets) return snapshot;
    ClipboardSnapshot::Item item;
    std::size_t bytes = 0;
    gint64 deadline = g_get_monotonic_time() + kMaximumReadMicroseconds;
    for (gint i = 0; i < count && static_cast<int>(item.typesAndData.size()) < kMaximumFormats; ++i) {
        if (g_get_monotonic_time() > deadline) break;
        gchar* name = gdk_atom_name(targets[i]);
        if (!name || isProtocolTarget(name)) {
            g_free(name);
            continue;
        }
        if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard_, targets[i])) {
            gint length = gtk_selection_data_get_length(data);
            // Only byte data can be served back as it came.
            if (length >= 0 && gtk_selection_data_get_format(data) == 8 &&
                bytes + static_cast<std::size_t>(length) <= kMaximumBytes) {
                const guchar* content = gtk_selection_data_get_data(data);
                item.typesAndData.emplace_back(
                    name, std::string(reinterpret_cast<const char*>(content), static_cast<std::size_t>(length)));
                bytes += static_cast<std::size_t>(length);
            }
            gtk_selection_data_free(data);
        }
        g_free(name);
    }
    g_free(targets);
    if (!item.typesAndData.empty()) snapshot.items.push_back(std::move(item));
    return snapshot;
}

std::optional<std::string> GtkDesktopClipboard::text() {
    gchar* text = gtk_clipboard_wait_for_text(clipboard_);
    if (!text) return std::nullopt;
    std::string result = text;
    g_free(text);
    return result;
}

void GtkDesktopClipboard::restore(const ClipboardSnapshot& snapshot) {
    if (snapshot.items.empty() || snapshot.items.front().typesAndData.empty()) {
        // Empty again, whoever holds it now.
        gtk_clipboard_clear(clipboard_);
        if (GdkDisplay* display = gdk_display_get_default()) {
            gtk_selection_owner_set_for_display(display, nullptr, GDK_SELECTION_CLIPBOARD, GDK_CURRENT_TIME);
        }
        return;
    }
    // The selection holds one item: the first.
    auto* served = new Served{snapshot.items.front().typesAndData};
    std::vector<GtkTargetEntry> entries;
    for (guint i = 0; i < served->formats.size(); ++i) {
        entries.push_back({const_cast<gchar*>(served->formats[i].first.c_str()), 0, i});
    }
    if (!gtk_clipboard_set_with_data(clipboard_, entries.data(), static_cast<guint>(entries.size()), serve,
                                     clearServed, served)) {
        delete served;
    }
}

}  // namespace velmora
