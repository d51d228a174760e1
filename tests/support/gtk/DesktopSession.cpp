#include "support/gtk/DesktopSession.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

namespace velmora::testing {

bool iterateUntil(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!condition() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
}

int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      &error)) {
        g_clear_error(&error);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TrayHost::TrayHost() {
    const char* argv[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                          "--SetDockType", "true", "--transparent", "false", nullptr};
    g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid_, nullptr);
}

TrayHost::~TrayHost() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

bool TrayHost::present() {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    return XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

std::vector<GtkWidget*> toplevels() {
    std::vector<GtkWidget*> widgets;
    GList* list = gtk_window_list_toplevels();
    for (GList* item = list; item; item = item->next) widgets.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return widgets;
}

GtkWidget* embeddedTrayIcon() {
    for (GtkWidget* widget : toplevels()) {
        // The host gives the icon its size after embedding it: until then it is 1 × 1.
        if (GTK_IS_PLUG(widget) && gtk_plug_get_embedded(GTK_PLUG(widget)) && gtk_widget_get_mapped(widget) &&
            gtk_widget_get_allocated_width(widget) > 1 && gtk_widget_get_allocated_height(widget) > 1) {
            return widget;
        }
    }
    return nullptr;
}

GtkWidget* trayMenu() {
    for (GtkWidget* widget : toplevels()) {
        GtkWidget* child = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
        if (child && GTK_IS_MENU(child) && g_strcmp0(gtk_widget_get_name(child), "velmora-tray-menu") == 0) return child;
    }
    return nullptr;
}

GtkWidget* windowTitled(const std::string& title) {
    for (GtkWidget* widget : toplevels()) {
        if (GTK_IS_WINDOW(widget) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), title.c_str()) == 0) {
            return widget;
        }
    }
    return nullptr;
}

GtkWidget* findDescendant(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next) found = findDescendant(GTK_WIDGET(item->data), type);
    g_list_free(children);
    return found;
}

namespace {

GdkRectangle screenArea(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(top);
    gint x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    if (widget == top) return {x, y, gdk_window_get_width(window), gdk_window_get_height(window)};
    gint wx = 0, wy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    return {x + wx, y + wy, allocation.width, allocation.height};
}

}  // namespace

void clickCentre(GtkWidget* widget) {
    GdkRectangle area = screenArea(widget);
    runProgram({"xdotool", "mousemove", std::to_string(area.x + area.width / 2),
                std::to_string(area.y + area.height / 2), "click", "1"});
}

void pressKey(const std::string& key) { runProgram({"xdotool", "key", key}); }

bool waitForPaint(GtkWidget* widget) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(gtk_widget_get_toplevel(widget));
    if (!clock) return false;
    int painted = 0;
    gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer count) {
                                          ++*static_cast<int*>(count);
                                      }),
                                      &painted);
    gtk_widget_queue_draw(gtk_widget_get_toplevel(widget));
    bool done = iterateUntil([&] { return painted > 0; });
    g_signal_handler_disconnect(clock, handler);
    gdk_display_sync(gdk_display_get_default());
    return done;
}

void screenshot(const std::vector<GtkWidget*>& widgets, const std::string& path) {
    int left = 1 << 20, top = 1 << 20, right = 0, bottom = 0;
    for (GtkWidget* widget : widgets) {
        GdkRectangle area = screenArea(gtk_widget_get_toplevel(widget));
        left = std::min(left, area.x);
        top = std::min(top, area.y);
        right = std::max(right, area.x + area.width);
        bottom = std::max(bottom, area.y + area.height);
    }
    constexpr int margin = 12;
    left = std::max(0, left - margin);
    top = std::max(0, top - margin);
    right += margin;
    bottom += margin;
    std::string crop = std::to_string(right - left) + "x" + std::to_string(bottom - top) + "+" + std::to_string(left) +
                       "+" + std::to_string(top);
    runProgram({"import", "-window", "root", "-crop", crop, "+repage", path});
}

}  // namespace velmora::testing
