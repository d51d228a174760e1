#include "platform/linux/AtspiAccessibility.hpp"

#include <dlfcn.h>

#include <atspi/atspi.h>

#include "platform/linux/GioLibrary.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cctype>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

// GIO's D-Bus calls and GObject's references. Callers have checked that
// GioLibrary::get() opened them (libatspi is only used once it has).
const GioLibrary& gobject() { return *GioLibrary::get(); }

// Serialises every libatspi call in the process.
std::mutex& atspiMutex() {
    static std::mutex mutex;
    return mutex;
}

// Set once, under atspiMutex: libatspi aborts the process when it is used
// after a failed start, so nothing calls it unless this is true.
bool atspiReady = false;
// The GLib context libatspi delivers its bus traffic to: a private one, drained
// under the lock, so the program's main loop never runs libatspi code.
GMainContext* atspiContext = nullptr;

void drainAtspiContext() {
    if (!atspiContext) return;
    while (g_main_context_iteration(atspiContext, FALSE)) {
    }
}

// Reads a property of the session's org.a11y.Bus object; null when the bus or
// the launcher does not answer.
GVariant* a11yBusCall(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply) {
    GError* error = nullptr;
    GDBusConnection* session = GioLibrary::get() ? gobject().bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
    if (!session) {
        g_clear_error(&error);
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GVariant* result = gobject().dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", interface,
                                                           method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                           nullptr, &error);
    g_clear_error(&error);
    gobject().object_unref(session);
    return result;
}

bool accessibilityEnabled() {
    GVariant* address = a11yBusCall("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
    if (!address) return false;
    const char* text = nullptr;
    g_variant_get(address, "(&s)", &text);
    bool reachable = text && *text;
    g_variant_unref(address);
    if (!reachable) return false;

    GVariant* reply = a11yBusCall("org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return enabled;
}

// libatspi is opened on first use, not linked: linking it would map it, and
// X11 and D-Bus behind it, into every start of the program, the credential
// helper's included.
#define VELMORA_ATSPI_FUNCTIONS(X) \
    X(atspi_accessible_get_action_iface) \
    X(atspi_accessible_get_child_at_index) \
    X(atspi_accessible_get_child_count) \
    X(atspi_accessible_get_component_iface) \
    X(atspi_accessible_get_description) \
    X(atspi_accessible_get_document_iface) \
    X(atspi_accessible_get_editable_text_iface) \
    X(atspi_accessible_get_hyperlink) \
    X(atspi_accessible_get_name) \
    X(atspi_accessible_get_parent) \
    X(atspi_accessible_get_process_id) \
    X(atspi_accessible_get_role) \
    X(atspi_accessible_get_state_set) \
    X(atspi_accessible_get_text_iface) \
    X(atspi_action_do_action) \
    X(atspi_action_get_action_name) \
    X(atspi_action_get_n_actions) \
    X(atspi_component_get_extents) \
    X(atspi_component_grab_focus) \
    X(atspi_document_get_document_attribute_value) \
    X(atspi_editable_text_set_text_contents) \
    X(atspi_generate_keyboard_event) \
    X(atspi_generate_mouse_event) \
    X(atspi_get_desktop) \
    X(atspi_hyperlink_get_uri) \
    X(atspi_init) \
    X(atspi_set_main_context) \
    X(atspi_state_set_contains) \
    X(atspi_text_get_text)

struct AtspiFunctions {
#define VELMORA_ATSPI_MEMBER(name) decltype(&::name) name = nullptr;
    VELMORA_ATSPI_FUNCTIONS(VELMORA_ATSPI_MEMBER)
#undef VELMORA_ATSPI_MEMBER
};

AtspiFunctions atspiFunctions;

// Called with atspiMutex held. False when libatspi is not installed.
bool loadAtspi() {
    static bool loaded = false;
    static bool tried = false;
    if (tried) return loaded;
    tried = true;
    if (!GioLibrary::get()) return false;
    void* library = ::dlopen("libatspi.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    AtspiFunctions functions;
#define VELMORA_ATSPI_RESOLVE(name)                                                  \
    functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (!functions.name) return false;
    VELMORA_ATSPI_FUNCTIONS(VELMORA_ATSPI_RESOLVE)
#undef VELMORA_ATSPI_RESOLVE
    atspiFunctions = functions;
    loaded = true;
    return true;
}

// Only after loadAtspi succeeded.
const AtspiFunctions& atspi() { return atspiFunctions; }

// Where libatspi is used when the program shows GTK windows of its own (null
// without): GTK's accessibility bridge then serves those windows over
// libatspi's one bus connection from the main loop, and a call made on
// another thread would race the main loop for its own reply.
std::atomic<Queue*> atspiMainQueue{nullptr};

// Runs `work` on the main thread and returns what it returned; nullopt when
// the main thread did not get to it within `patience` (the main loop has
// stopped), in which case it never runs.
template <typename Result>
std::optional<Result> runOnMainThread(Queue& main, std::function<Result()> work, std::chrono::seconds patience) {
    if (main.isCurrent()) return work();
    enum class State { pending, running, done, abandoned };
    struct Hop {
        std::mutex mutex;
        std::condition_variable changed;
        State state = State::pending;
        std::optional<Result> result;
        std::function<Result()> work;
    };
    auto hop = std::make_shared<Hop>();
    hop->work = std::move(work);
    main.async([hop] {
        {
            std::lock_guard lock(hop->mutex);
            if (hop->state == State::abandoned) return;
            hop->state = State::running;
        }
        std::optional<Result> result;
        try {
            result = hop->work();
        } catch (...) {
        }
        std::lock_guard lock(hop->mutex);
        hop->result = std::move(result);
        hop->state = State::done;
        hop->changed.notify_all();
    });
    std::unique_lock lock(hop->mutex);
    if (!hop->changed.wait_for(lock, patience, [&] { return hop->state != State::pending; })) {
        hop->state = State::abandoned;
        return std::nullopt;
    }
    // Once started it uses the caller's values: wait for it to finish.
    hop->changed.wait(lock, [&] { return hop->state == State::done; });
    return std::move(hop->result);
}

// Longer than GTK's own wait for another application's clipboard answer
// (30 s), which may hold the main thread; bounded, so a main loop that has
// stopped (the program quits) does not hold a task queue for ever.
constexpr auto kMainThreadPatience = std::chrono::seconds(45);

std::unique_lock<std::mutex> lockAtspi();

// Runs `work` under the libatspi lock, on the main thread when libatspi
// belongs to it. A call the main thread never got to reads as unreadable.
template <typename Work>
auto withAtspi(Work work) -> decltype(work()) {
    using Result = decltype(work());
    Queue* main = atspiMainQueue.load();
    if (main && !main->isCurrent()) {
        auto result = runOnMainThread<Result>(
            *main,
            [&]() -> Result {
                auto lock = lockAtspi();
                return work();
            },
            kMainThreadPatience);
        return result ? std::move(*result) : Result{};
    }
    auto lock = lockAtspi();
    return work();
}

// Called with atspiMutex held.
bool startAtspi() {
    if (atspiReady) return true;
    static bool tried = false;
    if (tried) return false;
    // Only once the bus answered: a start that fails cannot be retried.
    if (!accessibilityEnabled()) return false;
    tried = true;
    if (!loadAtspi() || atspi().atspi_init() > 1) return false;
    // With GTK windows of our own, the bus connection stays on the main loop
    // where GTK's bridge put it.
    if (atspiMainQueue.load()) {
        atspiReady = true;
        return true;
    }
    atspiContext = g_main_context_new();
    // libatspi caches names, children and states only while its own event
    // loop runs, which it never does here: every read goes to the application.
    // (Switching the cache off altogether makes its event handling call the
    // bus from inside a dispatch, which deadlocks.)
    atspi().atspi_set_main_context(atspiContext);
    atspiReady = true;
    return true;
}

// Takes the lock and hands libatspi what arrived on the bus since its last use.
std::unique_lock<std::mutex> lockAtspi() {
    std::unique_lock lock(atspiMutex());
    if (atspiReady) drainAtspiContext();
    return lock;
}

std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi().atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    bool contains = atspi().atspi_state_set_contains(states, state);
    gobject().object_unref(states);
    return contains;
}

void release(std::vector<AtspiAccessible*>& accessibles) {
    for (auto* accessible : accessibles) gobject().object_unref(accessible);
    accessibles.clear();
}

// The applications on the bus owned by the process, in the desktop's order.
std::vector<AtspiAccessible*> applicationsOf(pid_t pid) {
    std::vector<AtspiAccessible*> owned;
    AtspiAccessible* desktop = atspi().atspi_get_desktop(0);
    if (!desktop) return owned;
    GError* error = nullptr;
    gint applications = atspi().atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (gint i = 0; i < applications; ++i) {
        AtspiAccessible* application = atspi().atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!application) continue;
        guint owner = atspi().atspi_accessible_get_process_id(application, &error);
        if (!error && owner == static_cast<guint>(pid)) {
            owned.push_back(application);
        } else {
            gobject().object_unref(application);
        }
        g_clear_error(&error);
    }
    gobject().object_unref(desktop);
    return owned;
}

// The frames of the process's applications, in order.
std::vector<AtspiAccessible*> framesOf(pid_t pid) {
    std::vector<AtspiAccessible*> frames;
    auto applications = applicationsOf(pid);
    GError* error = nullptr;
    for (auto* application : applications) {
        gint windows = atspi().atspi_accessible_get_child_count(application, &error);
        g_clear_error(&error);
        for (gint w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi().atspi_accessible_get_child_at_index(application, w, &error);
            g_clear_error(&error);
            if (!window) continue;
            if (atspi().atspi_accessible_get_role(window, &error) == ATSPI_ROLE_FRAME && !error) {
                frames.push_back(window);
            } else {
                gobject().object_unref(window);
            }
            g_clear_error(&error);
        }
    }
    release(applications);
    return frames;
}

// The frame with the active state, else the first showing one; a new
// reference, or null.
AtspiAccessible* focusedFrame(pid_t pid) {
    auto frames = framesOf(pid);
    AtspiAccessible* chosen = nullptr;
    for (auto* frame : frames) {
        if (hasState(frame, ATSPI_STATE_ACTIVE)) {
            chosen = frame;
            break;
        }
    }
    if (!chosen) {
        for (auto* frame : frames) {
            if (hasState(frame, ATSPI_STATE_SHOWING)) {
                chosen = frame;
                break;
            }
        }
    }
    if (chosen) gobject().object_ref(chosen);
    release(frames);
    return chosen;
}

AtspiRole roleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    AtspiRole role = atspi().atspi_accessible_get_role(accessible, &error);
    bool failed = error != nullptr;
    g_clear_error(&error);
    return failed ? ATSPI_ROLE_INVALID : role;
}

AtspiRole parentRoleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    AtspiAccessible* parent = atspi().atspi_accessible_get_parent(accessible, &error);
    g_clear_error(&error);
    if (!parent) return ATSPI_ROLE_INVALID;
    AtspiRole role = roleOf(parent);
    gobject().object_unref(parent);
    return role;
}

// Called with atspiMutex held.
std::string roleName(AtspiAccessible* accessible) {
    switch (AtspiRole role = roleOf(accessible)) {
        case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
        case ATSPI_ROLE_FRAME: return "AXWindow";
        case ATSPI_ROLE_APPLICATION: return "AXApplication";
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC: return "AXStaticText";
        case ATSPI_ROLE_ENTRY:
            return hasState(accessible, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
        case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
        case ATSPI_ROLE_TEXT: return "AXTextArea";
        case ATSPI_ROLE_HEADING: return "AXHeading";
        case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
        // A menu bar's entries are menus (or, without one, items); the
        // entries of a menu are items, or menus again for a submenu.
        case ATSPI_ROLE_MENU:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
        case ATSPI_ROLE_TEAROFF_MENU_ITEM: {
            AtspiRole parent = parentRoleOf(accessible);
            if (parent == ATSPI_ROLE_MENU_BAR) return "AXMenuBarItem";
            if (role == ATSPI_ROLE_MENU && parent != ATSPI_ROLE_MENU && parent != ATSPI_ROLE_MENU_ITEM) {
                return "AXMenu";
            }
            return "AXMenuItem";
        }
        case ATSPI_ROLE_LINK: return "AXLink";
        case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
        default: return "";
    }
}

// A link's target, else a document's address; null when neither.
gchar* addressOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    gchar* address = nullptr;
    if (AtspiHyperlink* link = atspi().atspi_accessible_get_hyperlink(accessible)) {
        address = atspi().atspi_hyperlink_get_uri(link, 0, &error);
        g_clear_error(&error);
        gobject().object_unref(link);
    }
    if (!address || !*address) {
        if (AtspiDocument* document = atspi().atspi_accessible_get_document_iface(accessible)) {
            g_free(address);
            char name[] = "DocURL";
            address = atspi().atspi_document_get_document_attribute_value(document, name, &error);
            g_clear_error(&error);
            gobject().object_unref(document);
        }
    }
    if (address && !*address) {
        g_free(address);
        address = nullptr;
    }
    return address;
}

bool isPressAction(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "click" || name == "press";
}

bool grabFocus(AtspiAccessible* accessible) {
    AtspiComponent* component = atspi().atspi_accessible_get_component_iface(accessible);
    if (!component) return false;
    GError* error = nullptr;
    bool granted = atspi().atspi_component_grab_focus(component, &error) && !error;
    g_clear_error(&error);
    gobject().object_unref(component);
    return granted;
}

// Pre-order, bounded like the drivers' own walks; a new reference, or null.
AtspiAccessible* firstFocusable(AtspiAccessible* root) {
    constexpr int kMaximumVisited = 4000;
    constexpr int kMaximumExpandedDepth = 31;
    std::vector<std::pair<AtspiAccessible*, int>> stack{{static_cast<AtspiAccessible*>(gobject().object_ref(root)), 0}};
    AtspiAccessible* found = nullptr;
    int visited = 0;
    while (!stack.empty()) {
        auto [element, depth] = stack.back();
        stack.pop_back();
        if (!found && ++visited <= kMaximumVisited) {
            if (depth > 0 && hasState(element, ATSPI_STATE_FOCUSABLE) && hasState(element, ATSPI_STATE_SHOWING)) {
                found = element;
                continue;
            }
            if (depth <= kMaximumExpandedDepth) {
                GError* error = nullptr;
                gint count = atspi().atspi_accessible_get_child_count(element, &error);
                g_clear_error(&error);
                for (gint i = count - 1; i >= 0; --i) {
                    if (AtspiAccessible* child = atspi().atspi_accessible_get_child_at_index(element, i, &error)) {
                        stack.emplace_back(child, depth + 1);
                    }
                    g_clear_error(&error);
                }
            }
        }
        gobject().object_unref(element);
    }
    return found;
}

// A boolean from a D-Bus call; nullopt when nobody answers. Never starts a
// service that is not running, and waits briefly: the answer is polled.
std::optional<bool> busBoolean(GBusType bus, const char* name, const char* path, const char* interface,
                               const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GDBusConnection* connection = GioLibrary::get() ? gobject().bus_get_sync(bus, nullptr, &error) : nullptr;
    if (!connection) {
        g_clear_error(&error);
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return std::nullopt;
    }
    GVariant* reply = gobject().dbus_connection_call_sync(connection, name, path, interface, method, parameters,
                                                          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                                          &error);
    g_clear_error(&error);
    gobject().object_unref(connection);
    if (!reply) return std::nullopt;
    std::optional<bool> answer;
    GVariant* value = g_variant_n_children(reply) == 1 ? g_variant_get_child_value(reply, 0) : nullptr;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) answer = g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return answer;
}

// The login manager's word on the session this program runs in.
bool screenLockedByLoginManager() {
    return busBoolean(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                      "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"))
        .value_or(false);
}

// Lockers that do not tell the login manager still answer as screen savers.
bool screenSaverActive() {
    struct ScreenSaver {
        const char* name;
        const char* path;
    };
    static constexpr ScreenSaver kScreenSavers[] = {{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                                                    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}};
    return std::any_of(std::begin(kScreenSavers), std::end(kScreenSavers), [](const ScreenSaver& saver) {
        return busBoolean(G_BUS_TYPE_SESSION, saver.name, saver.path, saver.name, "GetActive", nullptr)
            .value_or(false);
    });
}

class AtspiElement final : public AccessibilityElement {
public:
    // Takes over one reference.
    explicit AtspiElement(AtspiAccessible* accessible) : accessible_(accessible) {}
    ~AtspiElement() override {
        // Where libatspi belongs to the main thread, its main loop handles the
        // bus's news of this element too: the last reference goes there.
        Queue* main = atspiMainQueue.load();
        if (main && !main->isCurrent()) {
            main->async([accessible = accessible_] {
                std::lock_guard lock(atspiMutex());
                gobject().object_unref(accessible);
            });
            return;
        }
        std::lock_guard lock(atspiMutex());
        gobject().object_unref(accessible_);
    }

    std::string role() override {
        return withAtspi([&]() -> std::string {
            return roleName(accessible_);
        });
    }

    std::optional<std::string> text(AccessibilityText attribute) override {
        return withAtspi([&]() -> std::optional<std::string> {
            GError* error = nullptr;
            gchar* text = nullptr;
            switch (attribute) {
                case AccessibilityText::title:
                    text = atspi().atspi_accessible_get_name(accessible_, &error);
                    break;
                case AccessibilityText::description:
                    text = atspi().atspi_accessible_get_description(accessible_, &error);
                    break;
                case AccessibilityText::value:
                    if (AtspiText* content = atspi().atspi_accessible_get_text_iface(accessible_)) {
                        text = atspi().atspi_text_get_text(content, 0, -1, &error);
                        gobject().object_unref(content);
                    }
                    break;
                case AccessibilityText::url:
                    text = addressOf(accessible_);
                    break;
                case AccessibilityText::help:
                    // AT-SPI of this generation has no help text: toolkits show a
                    // tooltip as the description, which is read already.
                    break;
            }
            if (error || !text) {
                g_clear_error(&error);
                g_free(text);
                return std::nullopt;
            }
            return takeString(text);
        });
    }

    std::optional<AccessibilityPoint> position() override {
        auto rect = extents();
        if (!rect) return std::nullopt;
        return AccessibilityPoint{static_cast<double>(rect->x), static_cast<double>(rect->y)};
    }

    std::optional<AccessibilitySize> size() override {
        auto rect = extents();
        if (!rect) return std::nullopt;
        return AccessibilitySize{static_cast<double>(rect->width), static_cast<double>(rect->height)};
    }

    std::optional<std::vector<AccessibilityElementRef>> children() override {
        return withAtspi([&]() -> std::optional<std::vector<AccessibilityElementRef>> {
            GError* error = nullptr;
            gint count = atspi().atspi_accessible_get_child_count(accessible_, &error);
            if (error) {
                g_clear_error(&error);
                return std::nullopt;
            }
            std::vector<AccessibilityElementRef> children;
            for (gint i = 0; i < count; ++i) {
                AtspiAccessible* child = atspi().atspi_accessible_get_child_at_index(accessible_, i, &error);
                g_clear_error(&error);
                if (child) children.push_back(std::make_shared<AtspiElement>(child));
            }
            return children;
        });
    }

    bool performAction(const std::string& action) override {
        if (action != "AXPress") return false;
        return withAtspi([&]() -> bool {
            AtspiAction* actions = atspi().atspi_accessible_get_action_iface(accessible_);
            if (!actions) return false;
            bool done = false;
            GError* error = nullptr;
            gint count = atspi().atspi_action_get_n_actions(actions, &error);
            g_clear_error(&error);
            for (gint i = 0; i < count && !done; ++i) {
                if (!isPressAction(takeString(atspi().atspi_action_get_action_name(actions, i, &error)))) {
                    g_clear_error(&error);
                    continue;
                }
                g_clear_error(&error);
                done = atspi().atspi_action_do_action(actions, i, &error) && !error;
                g_clear_error(&error);
                break;
            }
            gobject().object_unref(actions);
            return done;
        });
    }

    bool isValueSettable() override {
        return withAtspi([&]() -> bool {
            if (!hasState(accessible_, ATSPI_STATE_EDITABLE)) return false;
            AtspiEditableText* editable = atspi().atspi_accessible_get_editable_text_iface(accessible_);
            if (!editable) return false;
            gobject().object_unref(editable);
            return true;
        });
    }

    bool setValue(const std::string& value) override {
        return withAtspi([&]() -> bool {
            if (!hasState(accessible_, ATSPI_STATE_EDITABLE)) return false;
            AtspiEditableText* editable = atspi().atspi_accessible_get_editable_text_iface(accessible_);
            if (!editable) return false;
            GError* error = nullptr;
            bool written = atspi().atspi_editable_text_set_text_contents(editable, value.c_str(), &error) && !error;
            g_clear_error(&error);
            gobject().object_unref(editable);
            return written;
        });
    }

    bool focus() override {
        return withAtspi([&]() -> bool {
            return grabFocus(accessible_);
        });
    }

private:
    std::optional<AtspiRect> extents() {
        return withAtspi([&]() -> std::optional<AtspiRect> {
            AtspiComponent* component = atspi().atspi_accessible_get_component_iface(accessible_);
            if (!component) return std::nullopt;
            GError* error = nullptr;
            AtspiRect* rect = atspi().atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
            gobject().object_unref(component);
            std::optional<AtspiRect> result;
            if (rect && !error) result = *rect;
            g_clear_error(&error);
            g_free(rect);
            return result;
        });
    }

    AtspiAccessible* accessible_;
};

}  // namespace

AtspiAccessibility::AtspiAccessibility(const Clock& clock) : clock_(clock) {}

bool AtspiAccessibility::isTrusted() {
    // The member may switch accessibility off at any time: ask every time.
    if (!accessibilityEnabled()) return false;
    return withAtspi([] { return startAtspi(); });
}

bool AtspiAccessibility::hasApplication(pid_t pid) {
    return withAtspi([&]() -> bool {
        if (!startAtspi()) return false;
        auto applications = applicationsOf(pid);
        bool found = !applications.empty();
        release(applications);
        return found;
    });
}

AccessibilityElementRef AtspiAccessibility::focusedWindow(pid_t pid) {
    return withAtspi([&]() -> AccessibilityElementRef {
        if (!startAtspi()) return nullptr;
        AtspiAccessible* frame = focusedFrame(pid);
        return frame ? std::make_shared<AtspiElement>(frame) : nullptr;
    });
}

bool AtspiAccessibility::leftClick(AccessibilityPoint point) {
    auto x = static_cast<glong>(point.x);
    auto y = static_cast<glong>(point.y);
    auto post = [&](const char* event) {
        return withAtspi([&]() -> bool {
            if (!startAtspi()) return false;
            GError* error = nullptr;
            bool posted = atspi().atspi_generate_mouse_event(x, y, event, &error) && !error;
            g_clear_error(&error);
            return posted;
        });
    };
    if (!post("b1p")) return false;
    clock_.sleepFor(std::chrono::duration<double>(0.05));
    return post("b1r");
}

bool atspiApplicationIsActive(pid_t pid) {
    return withAtspi([&]() -> bool {
        if (!startAtspi()) return false;
        auto frames = framesOf(pid);
        bool active = std::any_of(frames.begin(), frames.end(),
                                  [](AtspiAccessible* frame) { return hasState(frame, ATSPI_STATE_ACTIVE); });
        release(frames);
        return active;
    });
}

void atspiActivateApplication(pid_t pid) {
    withAtspi([&]() -> bool {
        if (!startAtspi()) return false;
        auto frames = framesOf(pid);
        // Toolkits present a window when something in it is asked to take the
        // focus; a window itself often cannot take it, then its first focusable
        // element does.
        for (auto* frame : frames) {
            if (!grabFocus(frame)) {
                if (AtspiAccessible* focusable = firstFocusable(frame)) {
                    grabFocus(focusable);
                    gobject().object_unref(focusable);
                }
            }
        }
        release(frames);
        return true;
    });
}

AccessibilityElementRef AtspiAccessibility::applicationElement(pid_t pid) {
    return withAtspi([&]() -> AccessibilityElementRef {
        if (!startAtspi()) return nullptr;
        auto applications = applicationsOf(pid);
        if (applications.empty()) return nullptr;
        auto* first = static_cast<AtspiAccessible*>(gobject().object_ref(applications.front()));
        release(applications);
        return std::make_shared<AtspiElement>(first);
    });
}

bool AtspiAccessibility::pressReturn() {
    // The X key code of Return in the evdev and xfree86 key maps alike; a
    // key code (rather than a key symbol) lets the press and the release be
    // sent apart, as a keyboard would.
    constexpr glong kReturnKeyCode = 36;
    auto post = [&](AtspiKeySynthType type) {
        return withAtspi([&]() -> bool {
            if (!startAtspi()) return false;
            GError* error = nullptr;
            bool posted = atspi().atspi_generate_keyboard_event(kReturnKeyCode, nullptr, type, &error) && !error;
            g_clear_error(&error);
            return posted;
        });
    };
    if (!post(ATSPI_KEY_PRESS)) return false;
    clock_.sleepFor(std::chrono::duration<double>(0.05));
    return post(ATSPI_KEY_RELEASE);
}

bool AtspiAccessibility::screenIsLocked() { return screenLockedByLoginManager() || screenSaverActive(); }

bool AtspiAccessibility::hasClipboard() {
    std::lock_guard lock(clipboardMutex_);
    return clipboard_ != nullptr;
}

void AtspiAccessibility::setClipboard(Clipboard* clipboard, Queue* mainQueue) {
    std::lock_guard lock(clipboardMutex_);
    clipboard_ = clipboard;
    mainQueue_ = mainQueue;
}

template <typename Result, typename Work>
std::optional<Result> AtspiAccessibility::withClipboard(Work work) {
    Clipboard* clipboard = nullptr;
    Queue* mainQueue = nullptr;
    {
        std::lock_guard lock(clipboardMutex_);
        clipboard = clipboard_;
        mainQueue = mainQueue_;
    }
    if (!clipboard || !mainQueue) return std::nullopt;
    return runOnMainThread<Result>(
        *mainQueue, [&]() -> Result { return work(*clipboard); }, kMainThreadPatience);
}

void setAtspiMainThread(Queue* mainQueue) { atspiMainQueue.store(mainQueue); }

ClipboardSnapshot AtspiAccessibility::snapshotClipboard() {
    return withClipboard<ClipboardSnapshot>([](Clipboard& clipboard) { return clipboard.snapshot(); })
        .value_or(ClipboardSnapshot{});
}

long AtspiAccessibility::clipboardChangeCount() {
    return withClipboard<long>([](Clipboard& clipboard) { return clipboard.changeCount(); }).value_or(0);
}

std::optional<std::string> AtspiAccessibility::clipboardText() {
    return withClipboard<std::optional<std::string>>([](Clipboard& clipboard) { return clipboard.text(); })
        .value_or(std::nullopt);
}

void AtspiAccessibility::restoreClipboard(const ClipboardSnapshot& snapshot) {
    withClipboard<bool>([snapshot](Clipboard& clipboard) {
        clipboard.restore(snapshot);
        return true;
    });
}

}  // namespace velmora
