// The Claude desktop task runner against a real GTK window (claude_stand_in)
// through the real AT-SPI backend and the desktop shell's GTK clipboard, on a
// private X display and D-Bus session (tests/support/desktop-session) and on a
// headless Wayland session (tests/support/wayland-session). As in
// the program, the runner works on another thread while this (main) thread
// runs the main loop that the clipboard lives on, and that loop never waits.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTestSupport.hpp"
#include "desktop/GtkDesktopClipboard.hpp"
#include "handoff/ClaudeZovovudTaskRunner.hpp"
#include "platform/Constants.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/LinuxApplications.hpp"
#include "platform/linux/LinuxDispatch.hpp"
#include "platform/linux/LinuxEnvironment.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/StallProbe.hpp"

namespace velmora {
namespace {

constexpr const char* kAnswer = "Rain taps on the glass,\nthe kettle hums in reply.";
constexpr const char* kChatAddress = "https://claude.ai/chat/7f3e9a12-stand-in";
constexpr const char* kMemberText = "the member's own words";
constexpr const char* kNoteFormat = "application/x-velmora-note";
constexpr const char* kNoteBytes = "note\x01\x02 bytes";
// Short: every wait of the stand-in is far shorter, and a failing run ends soon.
constexpr double kRunTimeout = 60;

std::string prompt() { return std::string(ClaudeZovovudTaskRunner::handoffMarker) + "\nWrite a haiku about rain."; }

// Runs `work` on another thread while this thread runs the main loop, and
// returns what it returned (or rethrows what it threw).
template <typename Work>
auto whileMainLoopRuns(Work work) -> decltype(work()) {
    bool done = false;
    auto outcome = std::async(std::launch::async, [&] {
        struct Finished {
            bool* done;
            ~Finished() {
                g_idle_add(
                    [](gpointer flag) -> gboolean {
                        *static_cast<bool*>(flag) = true;
                        return G_SOURCE_REMOVE;
                    },
                    done);
            }
        } finished{&done};
        return work();
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return outcome.get();
}

// The member's clipboard before the task: text, and a format of another kind.
void serveMembersClipboard(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer) {
    if (info == 0) {
        gtk_selection_data_set_text(selection, kMemberText, -1);
    } else {
        gtk_selection_data_set(selection, gdk_atom_intern(kNoteFormat, FALSE), 8,
                               reinterpret_cast<const guchar*>(kNoteBytes), static_cast<gint>(std::strlen(kNoteBytes)));
    }
}

void putMembersContentOnTheClipboard() {
    GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                {const_cast<gchar*>(kNoteFormat), 0, 1}};
    ASSERT_TRUE(gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 2,
                                            serveMembersClipboard, nullptr, nullptr));
}

std::optional<std::string> clipboardBytes(const char* format) {
    GtkSelectionData* data =
        gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(format, FALSE));
    if (!data) return std::nullopt;
    std::optional<std::string> bytes;
    if (gtk_selection_data_get_length(data) >= 0) {
        bytes = std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                            static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    }
    gtk_selection_data_free(data);
    return bytes;
}

// The desktop shell's clipboard, with a count of every use the program makes of it.
class CountedClipboard final : public Clipboard {
public:
    explicit CountedClipboard(Clipboard& clipboard) : clipboard_(clipboard) {}
    void requestSnapshot(std::function<void(ClipboardSnapshot)> done) override {
        ++uses_;
        clipboard_.requestSnapshot(std::move(done));
    }
    long changeCount() override {
        ++uses_;
        return clipboard_.changeCount();
    }
    void requestText(std::function<void(std::optional<std::string>)> done) override {
        ++uses_;
        clipboard_.requestText(std::move(done));
    }
    void restore(const ClipboardSnapshot& snapshot) override {
        ++uses_;
        clipboard_.restore(snapshot);
    }
    bool followsOtherApplications() const override { return clipboard_.followsOtherApplications(); }
    // Main thread only, like the clipboard.
    int uses() const { return uses_; }

private:
    Clipboard& clipboard_;
    int uses_ = 0;
};

// The program's own parts, with the stand-in's executable as the Claude app
// and, unless `headless`, the desktop shell's clipboard. A stall probe watches
// the main loop while work runs beside it; the loop must never wait.
struct ClaudeDesktop {
    SystemClock clock;
    LinuxProcesses processes;
    LinuxEnvironment environment;
    AtspiAccessibility accessibility{clock, processes, VELMORA_ACCESSIBILITY_HELPER};
    LinuxApplications applications{
        processes, environment, {{constants::kClaudeBundleIdentifier, {{}, {"claude_stand_in"}}}}, &accessibility};
    LocalCalendar calendar;
    ClaudeZovovudTaskRunner runner{accessibility, applications, clock, calendar};
    std::unique_ptr<Queue> mainQueue = makeMainLoopQueue(g_main_context_default(), std::this_thread::get_id());
    std::unique_ptr<GtkDesktopClipboard> clipboard;
    std::unique_ptr<CountedClipboard> counted;
    std::chrono::milliseconds longestStall{0};

    explicit ClaudeDesktop(bool headless = false) {
        setAccessibilityEnabled(true);
        // As in the program: GTK (and its accessibility bridge) in this process.
        EXPECT_TRUE(gtk_init_check(nullptr, nullptr));
        if (!headless) {
            clipboard = std::make_unique<GtkDesktopClipboard>();
            counted = std::make_unique<CountedClipboard>(*clipboard);
            accessibility.setClipboard(counted.get(), mainQueue.get());
        }
    }
    ~ClaudeDesktop() {
        EXPECT_LT(longestStall, testing::StallProbe::kGenerousLimit) << "the main loop waited";
        accessibility.setClipboard(nullptr, nullptr);
        processes.quit();
    }

    // The clipboard's text as the desktop shell reads it, the main loop running meanwhile.
    std::optional<std::string> clipboardText() {
        bool done = false;
        std::optional<std::string> text;
        clipboard->requestText([&](std::optional<std::string> read) {
            text = std::move(read);
            done = true;
        });
        while (!done) g_main_context_iteration(nullptr, TRUE);
        return text;
    }

    // Waits until the app shows its window on the accessibility bus.
    void waitUntilShown(const StandIn& app) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!accessibility.focusedWindow(app.pid()) && std::chrono::steady_clock::now() < deadline) {
            clock.sleepFor(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(accessibility.focusedWindow(app.pid())) << "the window never showed on the bus";
    }

    // Runs `work` beside the main loop (whileMainLoopRuns), watching the loop.
    template <typename Work>
    auto watched(Work work) -> decltype(work()) {
        testing::StallProbe probe(*mainQueue);
        struct Record {
            testing::StallProbe& probe;
            std::chrono::milliseconds& longest;
            ~Record() { longest = std::max(longest, probe.longestGap()); }
        } record{probe, longestStall};
        return whileMainLoopRuns(work);
    }

    ClaudeZovovudTaskResult run() {
        return watched([&] { return runner.run(prompt(), kRunTimeout); });
    }

    // The runner's error text, or "ran".
    std::string failure(std::optional<Error>* error = nullptr) {
        try {
            run();
        } catch (const Error& raised) {
            EXPECT_EQ(raised.domain, "VelmoraClaudeZovovudTaskRunner");
            if (error) *error = raised;
            return raised.message;
        }
        return "ran";
    }
};

std::string standInPath() { return VELMORA_CLAUDE_STAND_IN; }

std::string escapedPrompt() {
    return std::string(ClaudeZovovudTaskRunner::handoffMarker) + "\\nWrite a haiku about rain.";
}

TEST(ClaudeDesktopTask, SendsThePromptAndReturnsTheCopiedAnswerWithTheMembersClipboardPutBack) {
    if (onWayland()) GTEST_SKIP() << "on Wayland the answer is read from the response (see the next test)";
    ClaudeDesktop desktop;
    StandIn claude({standInPath(), "normal"});
    desktop.waitUntilShown(claude);
    putMembersContentOnTheClipboard();

    auto result = desktop.run();

    EXPECT_EQ(result.result, kAnswer);
    EXPECT_EQ(result.deepLink, kChatAddress);
    EXPECT_EQ(result.sessionID, "7f3e9a12-stand-in");
    // A copy slower than the runner's first look is clicked again: the first four tell.
    auto lines = claude.lines(4);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"new conversation", "sent action", "prompt " + escapedPrompt(), "copied"}));
    EXPECT_EQ(desktop.clipboardText(), kMemberText);
    EXPECT_EQ(clipboardBytes(kNoteFormat), kNoteBytes);
}

// On Wayland an unfocused program can neither read another application's copy
// nor set the clipboard back: the answer is read from the response on show,
// and the member's clipboard is never touched.
TEST(ClaudeDesktopTask, OnWaylandTheAnswerIsReadFromTheResponseAndTheClipboardIsNeverTouched) {
    if (!onWayland()) GTEST_SKIP() << "X11 copies through the app's Copy control (previous test)";
    ClaudeDesktop desktop;
    ASSERT_FALSE(desktop.accessibility.clipboardFollowsCopies());
    StandIn claude({standInPath(), "normal"});
    desktop.waitUntilShown(claude);

    auto result = desktop.run();

    EXPECT_EQ(result.result, kAnswer);
    EXPECT_EQ(result.deepLink, kChatAddress);
    EXPECT_EQ(result.sessionID, "7f3e9a12-stand-in");
    EXPECT_EQ(desktop.counted->uses(), 0);
    auto lines = claude.lines(3);
    EXPECT_EQ(lines, (std::vector<std::string>{"new conversation", "sent action", "prompt " + escapedPrompt()}));
}

// Return goes out only to the composer with the keyboard focus in the active
// window. On Wayland no key can be made: none goes out, and the centre click
// that comes next finds no screen position to click at.
TEST(ClaudeDesktopTask, PromptTheAppKeepsIsSentWithReturn) {
    ClaudeDesktop desktop;
    StandIn claude({standInPath(), "return"});
    desktop.waitUntilShown(claude);

    if (onWayland()) {
        EXPECT_EQ(desktop.failure(), "Claude Zovovud's Send button position could not be verified.");
        // Both lines come; a third (a key) must not, and would show within a moment.
        ASSERT_EQ(claude.lines(2), (std::vector<std::string>{"new conversation", "ignored action"}));
        EXPECT_EQ(claude.lines(3, std::chrono::seconds(1)),
                  (std::vector<std::string>{"new conversation", "ignored action"}));
        return;
    }
    auto result = desktop.run();

    EXPECT_EQ(result.result, kAnswer);
    auto lines = claude.lines(5);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"new conversation", "ignored action", "sent return"}));
}

// Another window of the app keeps the keyboard focus however the composer is
// focused: Return is refused, and no key reaches that window or the composer;
// the Send button's centre is clicked instead (on X; Wayland makes no click).
TEST(ClaudeDesktopTask, NoKeyIsTypedWhileAnotherWindowKeepsTheFocus) {
    ClaudeDesktop desktop;
    StandIn claude({standInPath(), "return-elsewhere"});
    desktop.waitUntilShown(claude);

    // Return is refused while the focus is elsewhere, and the click after it
    // is held back too: the app's window is not the active one.
    EXPECT_EQ(desktop.failure(), "Claude Zovovud's Send button could not be clicked.");

    // A key or a click, had one gone out, would show within moments; a short wait for a line that must not come.
    auto lines = claude.lines(8, std::chrono::seconds(5));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "key in notes"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sent return"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sent pointer"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ignored action"), 1);
    if (!onWayland()) {
        // The focus was asked for, and went to the other window.
        EXPECT_GE(std::count(lines.begin(), lines.end(), "focus kept elsewhere"), 1);
    }
}

TEST(ClaudeDesktopTask, MessageLimitNoticeSaysWhenToRetry) {
    ClaudeDesktop desktop;
    StandIn claude({standInPath(), "limit"});
    desktop.waitUntilShown(claude);

    std::optional<Error> error;
    EXPECT_EQ(desktop.failure(&error),
              "Claude Zovovud has reached its message limit. Solvey will resume automatically after 17:30.");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->retryAt);
}

TEST(ClaudeDesktopTask, WithoutADesktopShellTheAnswerCannotBeCopied) {
    ClaudeDesktop desktop(/*headless=*/true);
    StandIn claude({standInPath(), "normal"});
    desktop.waitUntilShown(claude);

    // Refused before anything is typed or sent: the answer could not be read.
    EXPECT_EQ(desktop.failure(), "Claude Zovovud's response could not be copied.");
    // Nothing comes: a short wait for a line that must not.
    auto seen = claude.lines(1, std::chrono::seconds(2));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "sent action"), 0);
}

// A screen saver on the session bus that says the screen is locked.
class LockedScreenSaver {
public:
    LockedScreenSaver() {
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.ScreenSaver'>"
            "<method name='GetActive'><arg type='b' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation,
               gpointer) { g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE)); },
            nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/ScreenSaver",
                                                          node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer named) { *static_cast<bool*>(named) = true; },
            [](GDBusConnection*, const gchar*, gpointer named) { *static_cast<bool*>(named) = false; }, &named_,
            nullptr);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!named_ && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    }
    ~LockedScreenSaver() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(connection_, registration_);
        g_object_unref(connection_);
    }
    bool named() const { return named_; }

private:
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    bool named_ = false;
};

TEST(ClaudeDesktopTask, LockedScreenIsWaitedOutBeforeAnythingIsTouched) {
    ClaudeDesktop desktop;
    StandIn claude({standInPath(), "normal"});
    desktop.waitUntilShown(claude);
    EXPECT_FALSE(desktop.watched([&] { return desktop.accessibility.screenIsLocked(); }));

    LockedScreenSaver saver;
    ASSERT_TRUE(saver.named());
    EXPECT_EQ(desktop.failure(), "Claude Zovovud is waiting for this computer to be unlocked. Solvey will retry automatically.");
}

// Runs last: the owner it leaves hung keeps GTK's own request open for 30 s.
// A quit that comes while a clipboard read waits on a hung owner ends the
// main loop at once, and the read ends with nothing as soon as the clipboard
// is unset, as the program does after its main loop; without a quit the read
// ends at its deadline. The main loop runs freely all along.
TEST(ClaudeDesktopTask, HungClipboardOwnerHoldsUpNeitherAQuitNorTheMainLoop) {
    if (onWayland()) GTEST_SKIP() << "the program never reads the clipboard on Wayland";
    ClaudeDesktop desktop;
    StandIn owner({standInPath(), "hung-clipboard"});
    ASSERT_EQ(owner.lines(1), (std::vector<std::string>{"owner"}));

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<testing::StallProbe> probe;
    probe.emplace(*desktop.mainQueue);
    auto read = std::async(std::launch::async, [&] { return desktop.accessibility.clipboardText(); });
    // The quit arrives (as a member's Quit or SIGTERM would) once the owner is being asked.
    auto quit = std::async(std::launch::async, [&] {
        bool asked = owner.lines(2) == std::vector<std::string>{"owner", "asked"};
        desktop.mainQueue->async([loop] { g_main_loop_quit(loop); });
        return asked;
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    auto quitAt = std::chrono::steady_clock::now();
    EXPECT_LT(probe->longestGap(), testing::StallProbe::kGenerousLimit) << "the main loop waited";
    probe.reset();
    EXPECT_TRUE(quit.get());
    desktop.accessibility.setClipboard(nullptr, nullptr);

    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read never ended";
    // Far from both GTK's own 30 s wait for the owner and an end at once.
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(15));
    EXPECT_EQ(read.get(), std::nullopt);

    // Without a quit, a read of the hung owner ends at its own deadline, the main loop running meanwhile.
    GtkDesktopClipboard impatient(/*readMilliseconds=*/1000);
    testing::StallProbe watch(*desktop.mainQueue);
    bool done = false;
    std::optional<std::string> text = "unread";
    auto asked = std::chrono::steady_clock::now();
    impatient.requestText([&](std::optional<std::string> read) {
        text = std::move(read);
        done = true;
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(text, std::nullopt);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_LT(watch.longestGap(), testing::StallProbe::kGenerousLimit);
}

}  // namespace
}  // namespace velmora
