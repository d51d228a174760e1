#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// Iterates the main context (this thread's, as in the application) until the
// condition holds; false after the deadline. Wakes every 20 ms to look again.
bool iterateUntil(const std::function<bool()>& condition, double seconds = 30);

// Runs a program to its end (xdotool, import); its exit status. `display`
// replaces DISPLAY for it when not empty; `folder` is its working folder.
int runProgram(const std::vector<std::string>& arguments, const std::string& display = "",
               const std::string& folder = "");

// Whether this process's display is a Wayland compositor's (no XEmbed, no
// X windows of other clients, no synthesised pointer or key; an unfocused
// client has no clipboard). Before the toolkit opened its display, whether
// the session will give it one.
bool onWayland();
// xdotool on the display whose input reaches this process's windows: the
// X server itself, or on Wayland the one that feeds the compositor's seat.
int xdotool(const std::vector<std::string>& arguments);

// One surface the compositor shows, as `weston-debug scene-graph` tells it.
struct CompositorView {
    pid_t pid = 0;
    std::string role;   // "xdg_toplevel", "xdg_popup", …
    std::string label;  // "top-level window 'Title' of app.id", …
    GdkRectangle area{};
};
// The views on the Wayland compositor's screen, topmost first; empty elsewhere.
std::vector<CompositorView> compositorViews();

// A tray host (trayer) on the display, running until destroyed. Wayland has
// no XEmbed: there it starts nothing and is never present.
class TrayHost {
public:
    TrayHost();
    ~TrayHost();
    // Whether a tray host owns the system tray selection of screen 0.
    static bool present();

private:
    GPid pid_ = 0;
};

// Every toplevel of this process, hidden ones too.
std::vector<GtkWidget*> toplevels();
// The tray icon's plug, once a tray host embedded and sized it; null before.
GtkWidget* embeddedTrayIcon();
// The tray's menu, found by its widget name.
GtkWidget* trayMenu();
GtkWidget* windowTitled(const std::string& title);
// The first descendant of the widget that has the type.
GtkWidget* findDescendant(GtkWidget* widget, GType type);

// A real click (XTest; on Wayland through the compositor's seat) in the middle of the widget.
void clickCentre(GtkWidget* widget);
void pressKey(const std::string& key);
// Waits until the toplevel of the widget has painted a frame since this call.
bool waitForPaint(GtkWidget* widget);
// Whether the compositor shows the widget's area (at most `width` × `height`
// of it) in more than one colour: what it draws has reached the screen.
// Wayland only, where a client cannot read back its windows.
bool compositorShowsVariedArea(GtkWidget* widget, int width, int height);
// The widget's area as the screen shows it (the X server's root window, or
// the Wayland compositor's screenshot), one pixel per pixel; null when it
// could not be read. The caller unrefs it.
GdkPixbuf* screenPixels(GtkWidget* widget);
// Saves the screen area around the widgets' toplevels as a PNG; on Wayland
// the file's name starts with "wayland-", beside the X11 one.
void screenshot(const std::vector<GtkWidget*>& widgets, const std::string& path);

}  // namespace velmora::testing
