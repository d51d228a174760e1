#include "desktop/GtkDesktopClipboard.hpp"

#include <cstring>
#include <functional>
#include <memory>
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

// One read of the clipboard: finished once, by the owner's answer or by its
// deadline, whichever comes first. GTK's callbacks and the deadline's timer
// each hold a reference, so an answer that comes after the deadline (GTK
// itself gives up on an owner after 30 s) finds the read still there, and
// finished.
template <typename Result>
struct Read {
    std::function<void(Result)> done;
    guint timer = 0;
    bool finished = false;
    Result partial{};

    virtual ~Read() = default;

    void start(std::function<void(Result)> completion, guint milliseconds) {
        done = std::move(completion);
        using Self = std::shared_ptr<Read>;
        timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, milliseconds,
            [](gpointer box) -> gboolean {
                auto& self = *static_cast<Self*>(box);
                self->timer = 0;
                self->finish(std::move(self->partial));
                return G_SOURCE_REMOVE;
            },
            new Self(selfReference()), [](gpointer box) { delete static_cast<Self*>(box); });
    }

    void finish(Result result) {
        if (finished) return;
        finished = true;
        if (timer) {
            g_source_remove(timer);
            timer = 0;
        }
        auto completion = std::move(done);
        try {
            if (completion) completion(std::move(result));
        } catch (...) {
            // A completion's failure stays on its own side.
        }
    }

    virtual std::shared_ptr<Read> selfReference() = 0;
};

struct TextRead final : Read<std::optional<std::string>>, std::enable_shared_from_this<TextRead> {
    std::shared_ptr<Read> selfReference() override { return shared_from_this(); }
};

struct SnapshotRead final : Read<ClipboardSnapshot>, std::enable_shared_from_this<SnapshotRead> {
    GtkClipboard* clipboard = nullptr;
    std::vector<std::string> formats;
    std::size_t next = 0;
    ClipboardSnapshot::Item item;
    std::size_t bytes = 0;

    std::shared_ptr<Read> selfReference() override { return shared_from_this(); }

    // What was read so far, as the snapshot an unanswered deadline gives.
    void keep() {
        partial.items.clear();
        if (!item.typesAndData.empty()) partial.items.push_back(item);
    }
};

void onText(GtkClipboard*, const gchar* text, gpointer box) {
    std::unique_ptr<std::shared_ptr<TextRead>> read(static_cast<std::shared_ptr<TextRead>*>(box));
    (*read)->finish(text ? std::optional<std::string>(text) : std::nullopt);
}

void requestNextFormat(const std::shared_ptr<SnapshotRead>& read);

void onContents(GtkClipboard*, GtkSelectionData* data, gpointer box) {
    std::unique_ptr<std::shared_ptr<SnapshotRead>> owned(static_cast<std::shared_ptr<SnapshotRead>*>(box));
    auto& read = **owned;
    if (read.finished) return;
    gint length = data ? gtk_selection_data_get_length(data) : -1;
    // Only byte data can be served back as it came.
    if (length >= 0 && gtk_selection_data_get_format(data) == 8 &&
        read.bytes + static_cast<std::size_t>(length) <= GtkDesktopClipboard::kMaximumBytes) {
        const guchar* content = gtk_selection_data_get_data(data);
        read.item.typesAndData.emplace_back(
            read.formats[read.next - 1],
            std::string(reinterpret_cast<const char*>(content), static_cast<std::size_t>(length)));
        read.bytes += static_cast<std::size_t>(length);
        read.keep();
    }
    requestNextFormat(*owned);
}

void requestNextFormat(const std::shared_ptr<SnapshotRead>& read) {
    if (read->finished) return;
    if (read->next >= read->formats.size() ||
        static_cast<int>(read->item.typesAndData.size()) >= GtkDesktopClipboard::kMaximumFormats) {
        read->keep();
        read->finish(std::move(read->partial));
        return;
    }
    const std::string& format = read->formats[read->next++];
    gtk_clipboard_request_contents(read->clipboard, gdk_atom_intern(format.c_str(), FALSE), onContents,
                                   new std::shared_ptr<SnapshotRead>(read));
}

// Formats offered, at most, before any is read: an owner may list any number.
constexpr int kMaximumOffered = 256;

void onTargets(GtkClipboard*, GdkAtom* targets, gint count, gpointer box) {
    std::unique_ptr<std::shared_ptr<SnapshotRead>> owned(static_cast<std::shared_ptr<SnapshotRead>*>(box));
    auto& read = **owned;
    if (read.finished) return;
    for (gint i = 0; targets && i < count && i < kMaximumOffered; ++i) {
        gchar* name = gdk_atom_name(targets[i]);
        if (name && !isProtocolTarget(name)) read.formats.emplace_back(name);
        g_free(name);
    }
    requestNextFormat(*owned);
}

}  // namespace

GtkDesktopClipboard::GtkDesktopClipboard(guint readMilliseconds)
    : clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)), readMilliseconds_(readMilliseconds) {
    // Other applications' copies are seen only when the display reports
    // changes of the selection's owner.
    if (GdkDisplay* display = gdk_display_get_default()) {
        gdk_display_request_selection_notification(display, GDK_SELECTION_CLIPBOARD);
        // By type name: the Wayland backend's header is not needed for this.
        followsOthers_ = std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") != 0;
    }
    ownerChange_ = g_signal_connect(clipboard_, "owner-change", G_CALLBACK(onOwnerChange), this);
}

GtkDesktopClipboard::~GtkDesktopClipboard() { g_signal_handler_disconnect(clipboard_, ownerChange_); }

void GtkDesktopClipboard::onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self) {
    ++static_cast<GtkDesktopClipboard*>(self)->changes_;
}

void GtkDesktopClipboard::requestSnapshot(std::function<void(ClipboardSnapshot)> done) {
    auto read = std::make_shared<SnapshotRead>();
    read->clipboard = clipboard_;
    read->start(std::move(done), readMilliseconds_);
    gtk_clipboard_request_targets(clipboard_, onTargets, new std::shared_ptr<SnapshotRead>(read));
}

void GtkDesktopClipboard::requestText(std::function<void(std::optional<std::string>)> done) {
    auto read = std::make_shared<TextRead>();
    read->start(std::move(done), readMilliseconds_);
    gtk_clipboard_request_text(clipboard_, onText, new std::shared_ptr<TextRead>(read));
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
