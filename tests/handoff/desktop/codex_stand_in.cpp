// Stands in for the Codex desktop app: a window showing a thread with the
// handoff marker and a composer whose Send control turns into Stop when the
// turn starts.
//   codex_stand_in MARKER press|pointer|placeholder [APPLICATION_ID]
// "press": any activation of Send starts the turn, an accessibility action
// included. "pointer": only a real pointer click does; an activation without
// a pointer event (the accessibility action) is ignored.
// "placeholder": Send is drawn as Chromium-based apps show an icon button:
// its text is U+FFFC, its accessible name "Send" (then "Stop"), and the only
// action it offers is "activate", which starts the turn.
// With APPLICATION_ID it is a D-Bus activatable application of that name:
// org.freedesktop.Application.Activate writes "desktop activation" and
// presents the window.
// Writes one line per activation of Send to standard output: "action",
// "pointer" or "activated", then "ignored" or "started".

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool pointerOnly = false;

void onSend(GtkButton* button, gpointer) {
    GdkEvent* event = gtk_get_current_event();
    bool byPointer = event && event->type == GDK_BUTTON_RELEASE;
    if (event) gdk_event_free(event);
    bool starts = byPointer || !pointerOnly;
    std::printf("%s\n%s\n", byPointer ? "pointer" : "action", starts ? "started" : "ignored");
    std::fflush(stdout);
    if (starts) gtk_button_set_label(button, "Stop");
}

// A push button to accessibility whose text is the object replacement
// character and whose name is `name`; it offers only "activate".
GtkWidget* placeholderButton(const char* name) {
    GtkWidget* control = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(control), "\xEF\xBF\xBC");
    gtk_editable_set_editable(GTK_EDITABLE(control), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(control), 3);
    AtkObject* accessible = gtk_widget_get_accessible(control);
    atk_object_set_role(accessible, ATK_ROLE_PUSH_BUTTON);
    atk_object_set_name(accessible, name);
    return control;
}

void onPlaceholderActivate(GtkEntry* control, gpointer) {
    std::printf("activated\nstarted\n");
    std::fflush(stdout);
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(control)), "Stop");
}

void onDesktopActivation(GApplication*, gpointer window) {
    std::printf("desktop activation\n");
    std::fflush(stdout);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || (std::strcmp(argv[2], "press") != 0 && std::strcmp(argv[2], "pointer") != 0 &&
                      std::strcmp(argv[2], "placeholder") != 0)) {
        std::fprintf(stderr, "usage: codex_stand_in MARKER press|pointer|placeholder [APPLICATION_ID]\n");
        return 2;
    }
    bool placeholder = std::strcmp(argv[2], "placeholder") == 0;
    pointerOnly = std::strcmp(argv[2], "pointer") == 0;
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Codex");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(column), 16);
    gtk_container_add(GTK_CONTAINER(window), column);

    std::string receipt = std::string("Voice request\n") + argv[1];
    GtkWidget* thread = gtk_label_new(receipt.c_str());
    gtk_label_set_xalign(GTK_LABEL(thread), 0);
    gtk_box_pack_start(GTK_BOX(column), thread, TRUE, TRUE, 0);

    GtkWidget* composer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_end(GTK_BOX(column), composer, FALSE, FALSE, 0);
    GtkWidget* prompt = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(composer), prompt, TRUE, TRUE, 0);
    if (placeholder) {
        GtkWidget* send = placeholderButton("Send");
        g_signal_connect(send, "activate", G_CALLBACK(onPlaceholderActivate), nullptr);
        gtk_box_pack_end(GTK_BOX(composer), send, FALSE, FALSE, 0);
    } else {
        GtkWidget* send = gtk_button_new_with_label("Send");
        g_signal_connect(send, "clicked", G_CALLBACK(onSend), nullptr);
        gtk_box_pack_end(GTK_BOX(composer), send, FALSE, FALSE, 0);
    }

    gtk_widget_show_all(window);
    GApplication* application = nullptr;
    if (argc == 4) {
        // Registered on the main loop gtk_main runs, which answers its calls.
        application = g_application_new(argv[3], G_APPLICATION_FLAGS_NONE);
        g_signal_connect(application, "activate", G_CALLBACK(onDesktopActivation), window);
        if (!g_application_register(application, nullptr, nullptr)) return 1;
        std::printf("registered\n");
        std::fflush(stdout);
    }
    gtk_main();
    if (application) g_object_unref(application);
    return 0;
}
