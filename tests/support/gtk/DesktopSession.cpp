#include "support/gtk/DesktopSession.hpp"

// Before X11's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace velmora::testing {

bool iterateUntil(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!condition() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
}

int runProgram(const std::vector<std::string>& arguments, const std::string& display, const std::string& folder) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    gchar** environment = g_get_environ();
    if (!display.empty()) environment = g_environ_setenv(environment, "DISPLAY", display.c_str(), TRUE);
    gint status = -1;
    GError* error = nullptr;
    bool ran = g_spawn_sync(folder.empty() ? nullptr : folder.c_str(), argv.data(), environment, G_SPAWN_SEARCH_PATH,
                            nullptr, nullptr, nullptr, nullptr, &status, &error);
    g_strfreev(environment);
    if (!ran) {
        g_clear_error(&error);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool onWayland() {
    if (GdkDisplay* display = gdk_display_get_default()) return GDK_IS_WAYLAND_DISPLAY(display);
    // Before the toolkit opens its display: the one the session gives it
    // (tests/support/wayland-session sets both).
    const char* socket = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    return socket && *socket && backend && std::string(backend) == "wayland";
}

int xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const char* input = g_getenv("VELMORA_WAYLAND_INPUT_DISPLAY");
    return runProgram(command, onWayland() && input ? input : "");
}

std::vector<CompositorView> compositorViews() {
    std::vector<CompositorView> views;
    if (!onWayland()) return views;
    const char* argv[] = {"weston-debug", "scene-graph", nullptr};
    gchar* output = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &output,
                      nullptr, nullptr, nullptr)) {
        return views;
    }
    // "View 0 (role xdg_toplevel, PID 12, surface ID 13, top-level window 'T' of a.b, 0x55…):"
    // followed by "position: (607, 187) -> (1413, 678)".
    std::istringstream lines(output ? output : "");
    g_free(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto start = line.find("View ");
        auto role = line.find("(role ");
        auto pid = line.find(", PID ");
        auto surface = line.find(", surface ID ");
        auto tail = line.rfind(", 0x");
        if (start == std::string::npos || role == std::string::npos || pid == std::string::npos ||
            surface == std::string::npos || tail == std::string::npos || tail < surface) {
            if (!views.empty() && views.back().area.width == 0) {
                int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
                auto at = line.find("position: ");
                if (at != std::string::npos &&
                    std::sscanf(line.c_str() + at, "position: (%d, %d) -> (%d, %d)", &x1, &y1, &x2, &y2) == 4) {
                    views.back().area = {x1, y1, x2 - x1, y2 - y1};
                }
            }
            continue;
        }
        CompositorView view;
        view.role = line.substr(role + 6, pid - role - 6);
        view.pid = pid_t(std::atoi(line.c_str() + pid + 6));
        auto label = line.find(", ", surface + 13);
        view.label = label != std::string::npos && label < tail ? line.substr(label + 2, tail - label - 2) : "";
        views.push_back(view);
    }
    return views;
}

TrayHost::TrayHost() {
    if (onWayland()) return;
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
    if (onWayland()) return false;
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

// Where and how large the compositor shows this toplevel: Wayland clients
// are never told where.
// A popup (a menu) is the topmost popup of this process of its size, a
// window is found by its title.
std::optional<GdkRectangle> waylandArea(GtkWidget* top) {
    bool popup = GTK_IS_WINDOW(top) && gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP;
    const gchar* title = GTK_IS_WINDOW(top) ? gtk_window_get_title(GTK_WINDOW(top)) : nullptr;
    std::string quoted = "'" + std::string(title ? title : "") + "'";
    GdkWindow* window = gtk_widget_get_window(top);
    int width = window ? gdk_window_get_width(window) : 0, height = window ? gdk_window_get_height(window) : 0;
    std::optional<GdkRectangle> shown;
    iterateUntil([&] {
        for (const auto& view : compositorViews()) {
            if (view.pid != ::getpid() || view.area.width <= 0) continue;
            // A tooltip is a popup too: the menu's has the menu's size.
            bool found = popup ? view.role == "xdg_popup" && view.area.width == width && view.area.height == height
                               : view.role == "xdg_toplevel" && view.label.find(quoted) != std::string::npos;
            if (found) {
                shown = view.area;
                return true;
            }
        }
        return false;
    }, 30);
    return shown;
}

GdkRectangle screenArea(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(top);
    gint x = 0, y = 0;
    if (onWayland()) {
        auto shown = waylandArea(top);
        // The compositor's idea of the window's size, which may be ahead of GDK's.
        if (shown && widget == top) return *shown;
        if (shown) {
            x = shown->x;
            y = shown->y;
        }
    } else {
        gdk_window_get_origin(window, &x, &y);
    }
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
    if (onWayland()) {
        // The compositor follows the X pointer by its relative motion, which
        // can drift: the click waits until the pointer as this client was
        // told is on the widget's centre, and brings it in again while not.
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        GdkWindow* window = gtk_widget_get_window(top);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        gint wx = 0, wy = 0;
        if (widget != top) gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
        int localX = (widget == top ? 0 : wx) + area.width / 2, localY = (widget == top ? 0 : wy) + area.height / 2;
        // A menu takes a click on an item once the pointer's motion has selected it.
        GtkWidget* shell = GTK_IS_MENU_ITEM(widget) ? gtk_widget_get_parent(widget) : nullptr;
        if (shell && !GTK_IS_MENU_SHELL(shell)) shell = nullptr;
        int attempts = 0;
        iterateUntil([&] {
            if (!pointer || !window) return true;
            gint x = -1, y = -1;
            GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
            gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
            bool there = under && gdk_window_get_toplevel(under) == window && std::abs(x - localX) <= 2 &&
                         std::abs(y - localY) <= 2;
            bool selected = !shell || gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(shell)) == widget;
            if (there && selected) return true;
            if (there && attempts++ % 25 == 0) {
                xdotool({"mousemove_relative", "--", attempts % 2 ? "1" : "-1", "0"});
            } else if (!there && attempts++ % 25 == 0) {
                // Out of the output's window (the X screen is taller) and
                // back: entering tells the compositor where the pointer is.
                xdotool({"mousemove", std::to_string(area.x + area.width / 2), "1020", "mousemove",
                         std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2)});
            }
            return false;
        }, 30);
        xdotool({"click", "1"});
        return;
    }
    xdotool({"mousemove", std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2), "click",
             "1"});
}

void pressKey(const std::string& key) { xdotool({"key", key}); }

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

namespace {

// The compositor's screenshot of its whole output, as a file in a new folder
// the caller removes; empty when none was taken.
std::string compositorScreenshot() {
    char folder[] = "/tmp/velmora-screenshot.XXXXXX";
    if (!::mkdtemp(folder)) return "";
    runProgram({"weston-screenshooter"}, "", folder);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".png") return entry.path().string();
    }
    std::filesystem::remove_all(folder);
    return "";
}

}  // namespace

bool compositorShowsVariedArea(GtkWidget* widget, int width, int height) {
    // The screenshot blocks this thread: what is due, a frame included, is done first.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    waitForPaint(widget);
    GdkRectangle area = screenArea(widget);
    std::string file = compositorScreenshot();
    if (file.empty()) return false;
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    std::filesystem::remove_all(std::filesystem::path(file).parent_path());
    if (!screen) return false;
    int left = std::clamp(area.x, 0, gdk_pixbuf_get_width(screen) - 1);
    int top = std::clamp(area.y, 0, gdk_pixbuf_get_height(screen) - 1);
    int right = std::min({area.x + area.width, area.x + width, gdk_pixbuf_get_width(screen)});
    int bottom = std::min({area.y + area.height, area.y + height, gdk_pixbuf_get_height(screen)});
    const guchar* data = gdk_pixbuf_get_pixels(screen);
    int stride = gdk_pixbuf_get_rowstride(screen), channels = gdk_pixbuf_get_n_channels(screen);
    const guchar* first = data + top * stride + left * channels;
    bool varied = false;
    for (int y = top; y < bottom && !varied; ++y) {
        for (int x = left; x < right && !varied; ++x) {
            const guchar* p = data + y * stride + x * channels;
            varied = p[0] != first[0] || p[1] != first[1] || p[2] != first[2];
        }
    }
    g_object_unref(screen);
    return varied;
}

GdkPixbuf* screenPixels(GtkWidget* widget) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    waitForPaint(widget);
    GdkRectangle area = screenArea(widget);
    if (!onWayland()) {
        return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
    }
    std::string file = compositorScreenshot();
    if (file.empty()) return nullptr;
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    std::filesystem::remove_all(std::filesystem::path(file).parent_path());
    if (!screen) return nullptr;
    int left = std::clamp(area.x, 0, gdk_pixbuf_get_width(screen) - 1);
    int top = std::clamp(area.y, 0, gdk_pixbuf_get_height(screen) - 1);
    int width = std::min(area.width, gdk_pixbuf_get_width(screen) - left);
    int height = std::min(area.height, gdk_pixbuf_get_height(screen) - top);
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(screen, left, top, width, height);
    GdkPixbuf* copy = gdk_pixbuf_copy(part);
    g_object_unref(part);
    g_object_unref(screen);
    return copy;
}

void screenshot(const std::vector<GtkWidget*>& widgets, const std::string& file) {
    std::filesystem::path path = file;
    if (onWayland()) path.replace_filename("wayland-" + path.filename().string());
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
    // A screenshot the test meant to take and did not is a failure of the test.
    if (!onWayland()) {
        EXPECT_EQ(runProgram({"import", "-window", "root", "-crop", crop, "+repage", path.string()}), 0)
            << "import could not take " << path;
        return;
    }
    // The compositor's own screenshot of its output, cropped.
    std::string whole = compositorScreenshot();
    if (whole.empty()) {
        ADD_FAILURE() << "weston-screenshooter took no screenshot for " << path;
        return;
    }
    EXPECT_EQ(runProgram({"convert", whole, "-crop", crop, "+repage", path.string()}), 0)
        << "convert could not crop " << whole << " into " << path;
    std::filesystem::remove_all(std::filesystem::path(whole).parent_path());
}

}  // namespace velmora::testing
