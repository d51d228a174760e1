#pragma once

#include <gtk/gtk.h>

#include "app/DesktopView.hpp"

namespace velmora {

// "Velmora Zovovud Settings": the Open at Login switch, the update button and
// "Velmora Settings…". Hidden, not destroyed, when closed. Main thread only.
class GtkSettingsWindow {
public:
    explicit GtkSettingsWindow(DesktopViewEvents& events);
    ~GtkSettingsWindow();

    void update(const SettingsView& settings);
    void show(const SettingsView& settings);
    GtkWindow* window() const { return GTK_WINDOW(window_); }

private:
    static gboolean onStateSet(GtkSwitch*, gboolean, gpointer self);
    static void onUpdateClicked(GtkButton*, gpointer self);
    static void onWorkspaceClicked(GtkButton*, gpointer self);
    // Runs the action from the main loop, outside the control's own signal emission.
    void performLater(MenuAction action);

    DesktopViewEvents& events_;
    GtkWidget* window_ = nullptr;
    GtkWidget* loginSwitch_ = nullptr;
    GtkWidget* updateButton_ = nullptr;
    GtkWidget* updateStatus_ = nullptr;
    gulong stateSetHandler_ = 0;
};

}  // namespace velmora
