#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// Iterates the main context (this thread's, as in the application) until the
// condition holds; false after the deadline. Wakes every 20 ms to look again.
bool iterateUntil(const std::function<bool()>& condition, double seconds = 30);

// Runs a program to its end (xdotool, import); its exit status.
int runProgram(const std::vector<std::string>& arguments);

// A tray host (trayer) on the display, running until destroyed.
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

// A real click (XTest) in the middle of the widget.
void clickCentre(GtkWidget* widget);
void pressKey(const std::string& key);
// Waits until the toplevel of the widget has painted a frame since this call.
bool waitForPaint(GtkWidget* widget);
// Saves the screen area around the widgets' toplevels as a PNG.
void screenshot(const std::vector<GtkWidget*>& widgets, const std::string& path);

}  // namespace velmora::testing
