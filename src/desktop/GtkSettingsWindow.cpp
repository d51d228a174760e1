#include "desktop/GtkSettingsWindow.hpp"

namespace velmora {
namespace {

struct PendingAction {
    DesktopViewEvents* events;
    MenuAction action;
};

gboolean runPending(gpointer data) {
    auto* pending = static_cast<PendingAction*>(data);
    pending->events->perform(pending->action);
    return G_SOURCE_REMOVE;
}

void setAccessibleName(GtkWidget* widget, const char* name) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_name(accessible, name);
}

}  // namespace

GtkSettingsWindow::GtkSettingsWindow(DesktopViewEvents& events) : events_(events) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "Velmora Zovovud Settings");
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 196);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_start(stack, 24);
    gtk_widget_set_margin_end(stack, 24);
    gtk_widget_set_margin_top(stack, 24);
    gtk_widget_set_margin_bottom(stack, 24);
    gtk_container_add(GTK_CONTAINER(window_), stack);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* label = gtk_label_new("Open at Login");
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    loginSwitch_ = gtk_switch_new();
    setAccessibleName(loginSwitch_, "Open at Login");
    gtk_widget_set_valign(loginSwitch_, GTK_ALIGN_CENTER);
    // The flexible space between the label and the switch.
    gtk_box_pack_end(GTK_BOX(row), loginSwitch_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(stack), row, FALSE, FALSE, 0);
    stateSetHandler_ = g_signal_connect(loginSwitch_, "state-set", G_CALLBACK(onStateSet), this);

    updateButton_ = gtk_button_new_with_label("Check for Updates…");
    gtk_widget_set_halign(updateButton_, GTK_ALIGN_START);
    g_signal_connect(updateButton_, "clicked", G_CALLBACK(onUpdateClicked), this);
    gtk_box_pack_start(GTK_BOX(stack), updateButton_, FALSE, FALSE, 0);
    // What became of the last update check, download or install.
    updateStatus_ = gtk_label_new("");
    gtk_widget_set_halign(updateStatus_, GTK_ALIGN_START);
    gtk_label_set_line_wrap(GTK_LABEL(updateStatus_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(updateStatus_), 48);
    gtk_style_context_add_class(gtk_widget_get_style_context(updateStatus_), "dim-label");
    gtk_box_pack_start(GTK_BOX(stack), updateStatus_, FALSE, FALSE, 0);

    GtkWidget* workspace = gtk_button_new_with_label("Velmora Settings…");
    gtk_widget_set_halign(workspace, GTK_ALIGN_START);
    g_signal_connect(workspace, "clicked", G_CALLBACK(onWorkspaceClicked), this);
    gtk_box_pack_start(GTK_BOX(stack), workspace, FALSE, FALSE, 0);

    gtk_widget_show_all(stack);
    gtk_widget_hide(updateStatus_);
}

GtkSettingsWindow::~GtkSettingsWindow() {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

void GtkSettingsWindow::update(const SettingsView& settings) {
    // The switch shows the login item as it is, never the click that asked to change it.
    g_signal_handler_block(loginSwitch_, stateSetHandler_);
    gtk_switch_set_active(GTK_SWITCH(loginSwitch_), settings.loginEnabled);
    gtk_switch_set_state(GTK_SWITCH(loginSwitch_), settings.loginEnabled);
    g_signal_handler_unblock(loginSwitch_, stateSetHandler_);
    gtk_button_set_label(GTK_BUTTON(updateButton_), settings.updateTitle.c_str());
    gtk_label_set_text(GTK_LABEL(updateStatus_), settings.updateStatus.c_str());
    gtk_widget_set_visible(updateStatus_, !settings.updateStatus.empty());
}

void GtkSettingsWindow::show(const SettingsView& settings) {
    update(settings);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkSettingsWindow::performLater(MenuAction action) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runPending, new PendingAction{&events_, action},
                    [](gpointer data) { delete static_cast<PendingAction*>(data); });
}

gboolean GtkSettingsWindow::onStateSet(GtkSwitch*, gboolean, gpointer self) {
    static_cast<GtkSettingsWindow*>(self)->performLater(MenuAction::loginItem);
    return TRUE;
}

void GtkSettingsWindow::onUpdateClicked(GtkButton*, gpointer self) {
    static_cast<GtkSettingsWindow*>(self)->performLater(MenuAction::update);
}

void GtkSettingsWindow::onWorkspaceClicked(GtkButton*, gpointer self) {
    static_cast<GtkSettingsWindow*>(self)->performLater(MenuAction::workspaceSettings);
}

}  // namespace velmora
