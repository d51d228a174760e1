// Stands in for the Claude desktop app: a window with a File menu offering
// New Conversation, an earlier chat on show, and a composer labelled "Write
// your prompt to Claude" with a "Send message" button. A new conversation
// shows a link to "https://claude.ai/new". Sending shows "You said: PROMPT"
// as a heading, then the answer with "Claude finished the response", a
// "Copy" button that puts the answer on the clipboard, and a link to the
// chat's address.
//   claude_stand_in normal|limit|return|return-elsewhere|hung-clipboard
// "limit": the message-limit notice is on show from the start.
// "return": Send takes only a real pointer click; Return in the composer sends.
// "return-elsewhere": as "return", and a second window, "Notes", keeps the
// keyboard focus: whenever the main window is about to become the active one
// it gives the focus to Notes instead ("focus kept elsewhere"), so the main
// window never becomes active. A key typed into Notes writes "key in notes".
// "hung-clipboard": no window; it takes the clipboard, writes "owner", and
// when asked for the clipboard's content writes "asked" and hangs for good.
// Writes one line per event to standard output: "new conversation",
// "ignored action", "sent action|pointer|return", "prompt TEXT" (line breaks
// as "\n"), "copied", "focus kept elsewhere", "key in notes".

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>

namespace {

constexpr const char* kAnswer = "  Rain taps on the glass,\nthe kettle hums in reply.\n";
constexpr const char* kChatAddress = "https://claude.ai/chat/7f3e9a12-stand-in";

bool returnOnly = false;
GtkWidget* notes = nullptr;
GtkWidget* conversation = nullptr;
GtkWidget* composer = nullptr;

void report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void clearConversation() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(conversation));
    for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
}

GtkWidget* addLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(conversation), label, FALSE, FALSE, 0);
    return label;
}

void addLink(const char* uri, const char* text) {
    gtk_box_pack_start(GTK_BOX(conversation), gtk_link_button_new_with_label(uri, text), FALSE, FALSE, 0);
}

void onNewConversation(GtkMenuItem*, gpointer) {
    report("new conversation");
    clearConversation();
    addLabel("How can I help you today?");
    addLink("https://claude.ai/new", "New chat");
    gtk_widget_show_all(conversation);
}

void onCopy(GtkButton*, gpointer) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kAnswer, -1);
    report("copied");
}

gboolean showAnswer(gpointer) {
    addLabel(kAnswer);
    addLabel("Claude finished the response");
    GtkWidget* copy = gtk_button_new_with_label("Copy");
    g_signal_connect(copy, "clicked", G_CALLBACK(onCopy), nullptr);
    gtk_box_pack_start(GTK_BOX(conversation), copy, FALSE, FALSE, 0);
    addLink(kChatAddress, "Open in browser");
    gtk_widget_show_all(conversation);
    return G_SOURCE_REMOVE;
}

void send(const char* how) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(composer));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string prompt = text;
    g_free(text);
    if (prompt.empty()) return;
    gtk_text_buffer_set_text(buffer, "", -1);
    report(std::string("sent ") + how);
    std::string escaped;
    for (char c : prompt) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    report("prompt " + escaped);

    clearConversation();
    GtkWidget* heading = addLabel("You said: " + prompt);
    atk_object_set_role(gtk_widget_get_accessible(heading), ATK_ROLE_HEADING);
    gtk_widget_show_all(conversation);
    // The answer streams in a little later, as Claude's does.
    g_timeout_add(300, showAnswer, nullptr);
}

void onSend(GtkButton*, gpointer) {
    GdkEvent* event = gtk_get_current_event();
    bool byPointer = event && event->type == GDK_BUTTON_RELEASE;
    if (event) gdk_event_free(event);
    if (returnOnly && !byPointer) {
        report("ignored action");
        return;
    }
    send(byPointer ? "pointer" : "action");
}

gboolean onComposerKey(GtkWidget*, GdkEventKey* event, gpointer) {
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter) return FALSE;
    send("return");
    return TRUE;
}

// Swallowed before GTK's own handler, which is what marks the window active.
gboolean keepFocusInNotes(GtkWidget*, GdkEventFocus* event, gpointer) {
    if (!event->in) return FALSE;
    report("focus kept elsewhere");
    gtk_window_present(GTK_WINDOW(notes));
    return TRUE;
}

gboolean onNotesKey(GtkWidget*, GdkEventKey*, gpointer) {
    report("key in notes");
    return FALSE;
}

void showNotes() {
    notes = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(notes), "Notes");
    gtk_window_set_default_size(GTK_WINDOW(notes), 240, 120);
    // Clear of the main window, so a click on it never lands here.
    gtk_window_move(GTK_WINDOW(notes), 900, 600);
    GtkWidget* entry = gtk_entry_new();
    g_signal_connect(entry, "key-press-event", G_CALLBACK(onNotesKey), nullptr);
    gtk_container_add(GTK_CONTAINER(notes), entry);
    gtk_widget_show_all(notes);
}

void hangWhenAsked(GtkClipboard*, GtkSelectionData*, guint, gpointer) {
    report("asked");
    for (;;) ::pause();
}

int holdClipboardAndHang() {
    GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0}};
    if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 1, hangWhenAsked, nullptr,
                                     nullptr)) {
        return 1;
    }
    report("owner");
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool known = argc == 2 && (std::strcmp(argv[1], "normal") == 0 || std::strcmp(argv[1], "limit") == 0 ||
                               std::strcmp(argv[1], "return") == 0 || std::strcmp(argv[1], "return-elsewhere") == 0 ||
                               std::strcmp(argv[1], "hung-clipboard") == 0);
    if (!known) {
        std::fprintf(stderr, "usage: claude_stand_in normal|limit|return|return-elsewhere|hung-clipboard\n");
        return 2;
    }
    if (std::strcmp(argv[1], "hung-clipboard") == 0) {
        gtk_init(&argc, &argv);
        return holdClipboardAndHang();
    }
    bool limit = std::strcmp(argv[1], "limit") == 0;
    bool elsewhere = std::strcmp(argv[1], "return-elsewhere") == 0;
    returnOnly = std::strcmp(argv[1], "return") == 0 || elsewhere;
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Claude");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 420);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    GtkWidget* menuBar = gtk_menu_bar_new();
    GtkWidget* file = gtk_menu_item_new_with_label("File");
    GtkWidget* fileMenu = gtk_menu_new();
    GtkWidget* newConversation = gtk_menu_item_new_with_label("New Conversation");
    g_signal_connect(newConversation, "activate", G_CALLBACK(onNewConversation), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(fileMenu), newConversation);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), fileMenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), file);
    gtk_box_pack_start(GTK_BOX(column), menuBar, FALSE, FALSE, 0);

    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(page), 16);
    gtk_box_pack_start(GTK_BOX(column), page, TRUE, TRUE, 0);
    if (limit) {
        gtk_box_pack_start(GTK_BOX(page), gtk_label_new("You are out of free messages until 5:30 PM"), FALSE, FALSE,
                           0);
    }
    conversation = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(page), conversation, TRUE, TRUE, 0);
    GtkWidget* earlier = addLabel("An earlier chat");
    atk_object_set_role(gtk_widget_get_accessible(earlier), ATK_ROLE_HEADING);
    addLink("https://claude.ai/chat/earlier-chat", "Earlier chat");

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_end(GTK_BOX(page), row, FALSE, FALSE, 0);
    composer = gtk_text_view_new();
    gtk_widget_set_size_request(composer, -1, 60);
    atk_object_set_description(gtk_widget_get_accessible(composer), "Write your prompt to Claude");
    g_signal_connect(composer, "key-press-event", G_CALLBACK(onComposerKey), nullptr);
    gtk_box_pack_start(GTK_BOX(row), composer, TRUE, TRUE, 0);
    GtkWidget* sendButton = gtk_button_new_with_label("Send message");
    g_signal_connect(sendButton, "clicked", G_CALLBACK(onSend), nullptr);
    gtk_box_pack_end(GTK_BOX(row), sendButton, FALSE, FALSE, 0);

    if (elsewhere) {
        g_signal_connect(window, "focus-in-event", G_CALLBACK(keepFocusInNotes), nullptr);
        showNotes();
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
