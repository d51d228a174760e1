#include "desktop/GtkPasswordDialog.hpp"

#include <memory>

namespace velmora {
namespace {

struct Pending {
    GtkWidget* entry = nullptr;
    std::function<void(std::optional<SecretBuffer>)> completion;
};

constexpr const char* kPendingKey = "velmora-password-pending";

void onResponse(GtkDialog* dialog, gint response, gpointer) {
    auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(dialog), kPendingKey));
    if (!pending || !pending->completion) return;
    auto completion = std::move(pending->completion);
    pending->completion = nullptr;
    // From the entry's own buffer straight into the one wiped buffer; the
    // entry's buffer zeroes the text it lets go of.
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(pending->entry));
    std::optional<SecretBuffer> password;
    if (response == GTK_RESPONSE_ACCEPT) {
        password.emplace(gtk_entry_buffer_get_text(buffer), gtk_entry_buffer_get_bytes(buffer));
    }
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    completion(std::move(password));
}

}  // namespace

void GtkPasswordDialog::ask(GtkWindow* parent, const std::string& reason,
                            std::function<void(std::optional<SecretBuffer>)> completion) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Velmora", parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_USE_HEADER_BAR), "Cancel",
        GTK_RESPONSE_CANCEL, "Unlock", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(dialog, kWidgetName);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
    GtkWidget* label = gtk_label_new(reason.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Password");
    atk_object_set_name(gtk_widget_get_accessible(entry), "Password");
    gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);

    auto* pending = new Pending{entry, std::move(completion)};
    // Dismissed by the window manager or destroyed with its parent: a cancel.
    g_object_set_data_full(G_OBJECT(dialog), kPendingKey, pending, [](gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        if (pending->completion) {
            auto completion = std::move(pending->completion);
            pending->completion = nullptr;
            completion(std::nullopt);
        }
        delete pending;
    });
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace velmora
