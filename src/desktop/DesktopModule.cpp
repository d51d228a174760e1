// The desktop module's entry point. The executable loads this library only in
// its normal mode with a display, so the command-line modes never map the toolkit.

#include <gtk/gtk.h>

#include "desktop/GtkDesktopView.hpp"
#include "desktop/ScopedEnvironmentDefaults.hpp"

extern "C" __attribute__((visibility("default"))) velmora::DesktopView* velmora_desktop_create_view(
    velmora::DesktopViewEvents* events, const char* extraIconFolder) {
    // Names the process for the window manager (WM_CLASS) and the desktop, once.
    if (!g_get_prgname()) g_set_prgname("velmora-zovovud");
    if (g_strcmp0(g_get_application_name(), "Velmora Zovovud") != 0) g_set_application_name("Velmora Zovovud");
    // The toolkit shares GLib's default main context, which the main queue
    // already iterates on this thread: one main loop for both.
    bool opened = false;
    {
        velmora::ScopedEnvironmentDefaults withoutGL(velmora::toolkitWithoutGL());
        opened = gtk_init_check(nullptr, nullptr);
    }
    if (!opened) return nullptr;
    auto* view = new velmora::GtkDesktopView(*events);
    if (extraIconFolder && *extraIconFolder) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), extraIconFolder);
        view->setIconThemeFolder(extraIconFolder);
    }
    return view;
}
