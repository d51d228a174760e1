#include "accessibility/AtspiAgent.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using nlohmann::json;

// How long one call to another application may take before it counts as
// unanswered. The program's own deadline for a whole request is longer.
constexpr gint kMethodCallMilliseconds = 3000;

// Set once: libatspi aborts the process when it is used after a failed
// start, so nothing calls it unless this is true.
bool atspiReady = false;
// The GLib context libatspi delivers its bus traffic to: a private one,
// drained before each request.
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
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GVariant* result = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", interface,
                                                           method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                           nullptr, &error);
    g_clear_error(&error);
    g_object_unref(session);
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

bool startAtspi() {
    if (atspiReady) return true;
    static bool tried = false;
    if (tried) return false;
    // Only once the bus answered: a start that fails cannot be retried.
    if (!accessibilityEnabled()) return false;
    tried = true;
    if (atspi_init() > 1) return false;
    // An application that does not answer holds one call this long at most,
    // whenever it joined the bus (libatspi otherwise waits up to 15 s for
    // applications it learnt of recently, which in a new helper is all).
    atspi_set_timeout(kMethodCallMilliseconds, 0);
    atspiContext = g_main_context_new();
    // libatspi caches names, children and states only while its own event
    // loop runs, which it never does here: every read goes to the application.
    // (Switching the cache off altogether makes its event handling call the
    // bus from inside a dispatch, which deadlocks.)
    atspi_set_main_context(atspiContext);
    atspiReady = true;
    return true;
}

std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    bool contains = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return contains;
}

void release(std::vector<AtspiAccessible*>& accessibles) {
    for (auto* accessible : accessibles) g_object_unref(accessible);
    accessibles.clear();
}

// The applications on the bus owned by the process, in the desktop's order.
std::vector<AtspiAccessible*> applicationsOf(pid_t pid) {
    std::vector<AtspiAccessible*> owned;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return owned;
    GError* error = nullptr;
    gint applications = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (gint i = 0; i < applications; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!application) continue;
        guint owner = atspi_accessible_get_process_id(application, &error);
        if (!error && owner == static_cast<guint>(pid)) {
            owned.push_back(application);
        } else {
            g_object_unref(application);
        }
        g_clear_error(&error);
    }
    g_object_unref(desktop);
    return owned;
}

// The frames of the process's applications, in order.
std::vector<AtspiAccessible*> framesOf(pid_t pid) {
    std::vector<AtspiAccessible*> frames;
    auto applications = applicationsOf(pid);
    GError* error = nullptr;
    for (auto* application : applications) {
        gint windows = atspi_accessible_get_child_count(application, &error);
        g_clear_error(&error);
        for (gint w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(application, w, &error);
            g_clear_error(&error);
            if (!window) continue;
            if (atspi_accessible_get_role(window, &error) == ATSPI_ROLE_FRAME && !error) {
                frames.push_back(window);
            } else {
                g_object_unref(window);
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
    if (chosen) g_object_ref(chosen);
    release(frames);
    return chosen;
}

AtspiRole roleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(accessible, &error);
    bool failed = error != nullptr;
    g_clear_error(&error);
    return failed ? ATSPI_ROLE_INVALID : role;
}

AtspiRole parentRoleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(accessible, &error);
    g_clear_error(&error);
    if (!parent) return ATSPI_ROLE_INVALID;
    AtspiRole role = roleOf(parent);
    g_object_unref(parent);
    return role;
}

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
    if (AtspiHyperlink* link = atspi_accessible_get_hyperlink(accessible)) {
        address = atspi_hyperlink_get_uri(link, 0, &error);
        g_clear_error(&error);
        g_object_unref(link);
    }
    if (!address || !*address) {
        if (AtspiDocument* document = atspi_accessible_get_document_iface(accessible)) {
            g_free(address);
            char name[] = "DocURL";
            address = atspi_document_get_document_attribute_value(document, name, &error);
            g_clear_error(&error);
            g_object_unref(document);
        }
    }
    if (address && !*address) {
        g_free(address);
        address = nullptr;
    }
    return address;
}

// How well an action stands for a press: a button's "click" or "press",
// else an "activate" (which elements without a pointer action offer); 0 for
// any other action.
int pressRank(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "click" || name == "press") return 2;
    if (name == "activate") return 1;
    return 0;
}

bool grabFocus(AtspiAccessible* accessible) {
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
    if (!component) return false;
    GError* error = nullptr;
    bool granted = atspi_component_grab_focus(component, &error) && !error;
    g_clear_error(&error);
    g_object_unref(component);
    return granted;
}

// Pre-order, bounded like the drivers' own walks; a new reference, or null.
AtspiAccessible* firstFocusable(AtspiAccessible* root) {
    constexpr int kMaximumVisited = 4000;
    constexpr int kMaximumExpandedDepth = 31;
    std::vector<std::pair<AtspiAccessible*, int>> stack{{static_cast<AtspiAccessible*>(g_object_ref(root)), 0}};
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
                gint count = atspi_accessible_get_child_count(element, &error);
                g_clear_error(&error);
                for (gint i = count - 1; i >= 0; --i) {
                    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, &error)) {
                        stack.emplace_back(child, depth + 1);
                    }
                    g_clear_error(&error);
                }
            }
        }
        g_object_unref(element);
    }
    return found;
}

// A boolean from a D-Bus call; nullopt when nobody answers. Never starts a
// service that is not running, and waits briefly: the answer is polled.
std::optional<bool> busBoolean(GBusType bus, const char* name, const char* path, const char* interface,
                               const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(bus, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters,
                                                          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                                          &error);
    g_clear_error(&error);
    g_object_unref(connection);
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

std::optional<std::string> textOf(AtspiAccessible* accessible, AccessibilityText attribute) {
    GError* error = nullptr;
    gchar* text = nullptr;
    switch (attribute) {
        case AccessibilityText::title: text = atspi_accessible_get_name(accessible, &error); break;
        case AccessibilityText::description: text = atspi_accessible_get_description(accessible, &error); break;
        case AccessibilityText::value:
            if (AtspiText* content = atspi_accessible_get_text_iface(accessible)) {
                text = atspi_text_get_text(content, 0, -1, &error);
                g_object_unref(content);
            }
            break;
        case AccessibilityText::url: text = addressOf(accessible); break;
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
    return cutUtf8(takeString(text), kAtspiMaximumText);
}

json extentsOf(AtspiAccessible* accessible) {
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
    if (!component) return nullptr;
    GError* error = nullptr;
    ::AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    json result = nullptr;
    if (rect && !error) {
        result = json{{"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}};
    }
    g_clear_error(&error);
    g_free(rect);
    return result;
}

bool press(AtspiAccessible* accessible) {
    AtspiAction* actions = atspi_accessible_get_action_iface(accessible);
    if (!actions) return false;
    GError* error = nullptr;
    gint count = std::min<gint>(atspi_action_get_n_actions(actions, &error), 64);
    g_clear_error(&error);
    gint chosen = -1;
    int best = 0;
    for (gint i = 0; i < count; ++i) {
        int rank = pressRank(takeString(atspi_action_get_action_name(actions, i, &error)));
        g_clear_error(&error);
        if (rank > best) {
            best = rank;
            chosen = i;
        }
    }
    bool done = chosen >= 0 && atspi_action_do_action(actions, chosen, &error) && !error;
    g_clear_error(&error);
    g_object_unref(actions);
    return done;
}

bool isValueSettable(AtspiAccessible* accessible) {
    if (!hasState(accessible, ATSPI_STATE_EDITABLE)) return false;
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible);
    if (!editable) return false;
    g_object_unref(editable);
    return true;
}

bool setValue(AtspiAccessible* accessible, const std::string& value) {
    if (!hasState(accessible, ATSPI_STATE_EDITABLE)) return false;
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible);
    if (!editable) return false;
    GError* error = nullptr;
    bool written = atspi_editable_text_set_text_contents(editable, value.c_str(), &error) && !error;
    g_clear_error(&error);
    g_object_unref(editable);
    return written;
}

bool applicationIsActive(pid_t pid) {
    auto frames = framesOf(pid);
    bool active = std::any_of(frames.begin(), frames.end(),
                              [](AtspiAccessible* frame) { return hasState(frame, ATSPI_STATE_ACTIVE); });
    release(frames);
    return active;
}

// The D-Bus path of an application's name: dots become slashes, dashes
// underscores ("org.example.App" -> "/org/example/App").
std::string applicationObjectPath(const std::string& busName) {
    std::string path = "/";
    for (char c : busName) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// The app's own activation (org.freedesktop.Application.Activate), as the
// desktop's launcher asks for it; false when the app does not answer. The app
// raises its window itself, which a Wayland compositor allows where it does
// not let another client take the focus for it.
bool activateThroughTheBus(const std::string& busName) {
    if (!g_dbus_is_name(busName.c_str()) || g_dbus_is_unique_name(busName.c_str())) return false;
    std::string path = applicationObjectPath(busName);
    if (!g_variant_is_object_path(path.c_str())) return false;
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder platformData;
    g_variant_builder_init(&platformData, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = g_dbus_connection_call_sync(session, busName.c_str(), path.c_str(),
                                                  "org.freedesktop.Application", "Activate",
                                                  g_variant_new("(a{sv})", &platformData), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kMethodCallMilliseconds, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(session);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

void activateApplication(pid_t pid, const std::string& busName) {
    if (!busName.empty()) activateThroughTheBus(busName);
    auto frames = framesOf(pid);
    // Toolkits present a window when something in it is asked to take the
    // focus; a window itself often cannot take it, then its first focusable
    // element does.
    for (auto* frame : frames) {
        if (!grabFocus(frame)) {
            if (AtspiAccessible* focusable = firstFocusable(frame)) {
                grabFocus(focusable);
                g_object_unref(focusable);
            }
        }
    }
    release(frames);
}

bool generateMouse(std::int64_t x, std::int64_t y, const std::string& direction) {
    GError* error = nullptr;
    bool posted = atspi_generate_mouse_event(static_cast<glong>(x), static_cast<glong>(y),
                                             direction == "press" ? "b1p" : "b1r", &error) &&
                  !error;
    g_clear_error(&error);
    return posted;
}

// The window the element is in: its nearest frame, dialog or window; a new
// reference, or null.
AtspiAccessible* windowOf(AtspiAccessible* accessible) {
    constexpr int kMaximumAncestors = 64;
    auto* current = static_cast<AtspiAccessible*>(g_object_ref(accessible));
    for (int i = 0; current && i < kMaximumAncestors; ++i) {
        AtspiRole role = roleOf(current);
        if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_WINDOW) return current;
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(current, &error);
        g_clear_error(&error);
        g_object_unref(current);
        current = parent;
    }
    if (current) g_object_unref(current);
    return nullptr;
}

// A key typed now goes to this element: it has the focus, and its window is
// the active one. Both come from the element's own application, which is
// asked at the time of the call.
bool hasKeyboardFocus(AtspiAccessible* accessible) {
    if (!hasState(accessible, ATSPI_STATE_FOCUSED)) return false;
    AtspiAccessible* window = windowOf(accessible);
    if (!window) return false;
    bool active = hasState(window, ATSPI_STATE_ACTIVE);
    g_object_unref(window);
    return active;
}

bool generateReturn(AtspiKeySynthType direction) {
    // The X key code of Return in the evdev and xfree86 key maps alike; a
    // key code (rather than a key symbol) lets the press and the release be
    // sent apart, as a keyboard would.
    constexpr glong kReturnKeyCode = 36;
    GError* error = nullptr;
    bool posted = atspi_generate_keyboard_event(kReturnKeyCode, nullptr, direction, &error) && !error;
    g_clear_error(&error);
    return posted;
}

// Whether (x, y) is the centre of the element's frame on the screen, as the
// program works it out from the frame it read.
bool centredAt(AtspiAccessible* accessible, std::int64_t x, std::int64_t y) {
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
    if (!component) return false;
    GError* error = nullptr;
    ::AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    bool centred = rect && !error && rect->width > 0 && rect->height > 0 &&
                   static_cast<std::int64_t>(rect->x + rect->width * 0.5) == x &&
                   static_cast<std::int64_t>(rect->y + rect->height * 0.5) == y;
    g_clear_error(&error);
    g_free(rect);
    return centred;
}

// The left button at (x, y) for the element. It goes down only while the
// element's window is the active one and the element is still where the
// program saw it (checked right before the press), so a click never lands on
// another window or on what moved under the point; a release always goes out.
bool mouseFor(AtspiAccessible* accessible, std::int64_t x, std::int64_t y, const std::string& direction) {
    if (direction == "press") {
        AtspiAccessible* window = windowOf(accessible);
        bool active = window && hasState(window, ATSPI_STATE_ACTIVE);
        if (window) g_object_unref(window);
        if (!active || !centredAt(accessible, x, y)) return false;
    }
    return generateMouse(x, y, direction);
}

// Return for the element, only while a key would reach it (checked right
// before the press). A press that went out is always released.
bool pressReturnFor(AtspiAccessible* accessible) {
    if (!hasKeyboardFocus(accessible)) return false;
    if (!generateReturn(ATSPI_KEY_PRESS)) return false;
    // Held as briefly as a keyboard would; this process has no other work.
    g_usleep(50 * 1000);
    return generateReturn(ATSPI_KEY_RELEASE);
}

}  // namespace

AtspiAgent::~AtspiAgent() {
    for (auto& [id, accessible] : elements_) g_object_unref(accessible);
}

json AtspiAgent::handOut(AtspiAccessible* accessible) {
    if (!accessible) return nullptr;
    if (elements_.size() >= kMaximumElements) {
        g_object_unref(accessible);
        return nullptr;
    }
    std::uint64_t id = nextElement_++;
    elements_.emplace(id, accessible);
    return id;
}

AtspiAccessible* AtspiAgent::element(std::uint64_t id) const {
    auto found = elements_.find(id);
    return found == elements_.end() ? nullptr : found->second;
}

json AtspiAgent::serve(const AtspiRequest& request) {
    if (request.operation == AtspiOperation::release) {
        for (auto id : request.elements) {
            auto found = elements_.find(id);
            if (found == elements_.end()) continue;
            g_object_unref(found->second);
            elements_.erase(found);
        }
        return nullptr;
    }
    if (request.operation == AtspiOperation::screenIsLocked) {
        return screenLockedByLoginManager() || screenSaverActive();
    }
    if (request.operation == AtspiOperation::trusted) {
        // The member may switch accessibility off at any time: ask every time.
        return accessibilityEnabled() && startAtspi();
    }
    if (!startAtspi()) return nullptr;
    // What arrived on the bus since the last request (libatspi's news of
    // applications and of objects that went away).
    drainAtspiContext();
    auto pid = static_cast<pid_t>(request.pid);
    switch (request.operation) {
        case AtspiOperation::hasApplication: {
            auto applications = applicationsOf(pid);
            bool found = !applications.empty();
            release(applications);
            return found;
        }
        case AtspiOperation::focusedWindow: return handOut(focusedFrame(pid));
        case AtspiOperation::applicationElement: {
            auto applications = applicationsOf(pid);
            if (applications.empty()) return nullptr;
            auto* first = static_cast<AtspiAccessible*>(g_object_ref(applications.front()));
            release(applications);
            return handOut(first);
        }
        case AtspiOperation::isActive: return applicationIsActive(pid);
        case AtspiOperation::activate:
            activateApplication(pid, request.value);
            return true;
        default: break;
    }
    AtspiAccessible* accessible = element(request.element);
    if (!accessible) return nullptr;
    return serveElement(request, accessible);
}

json AtspiAgent::serveElement(const AtspiRequest& request, AtspiAccessible* accessible) {
    switch (request.operation) {
        case AtspiOperation::role: return roleName(accessible);
        case AtspiOperation::text: {
            auto text = textOf(accessible, request.attribute);
            return text ? json(*text) : json(nullptr);
        }
        case AtspiOperation::extents: return extentsOf(accessible);
        case AtspiOperation::children: {
            GError* error = nullptr;
            gint count = atspi_accessible_get_child_count(accessible, &error);
            if (error) {
                g_clear_error(&error);
                return nullptr;
            }
            json children = json::array();
            count = std::min<gint>(count, static_cast<gint>(kAtspiMaximumChildren));
            for (gint i = 0; i < count; ++i) {
                AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
                g_clear_error(&error);
                json id = handOut(child);
                if (!id.is_null()) children.push_back(id);
            }
            return children;
        }
        case AtspiOperation::press: return press(accessible);
        case AtspiOperation::isValueSettable: return isValueSettable(accessible);
        case AtspiOperation::setValue: return setValue(accessible, request.value);
        case AtspiOperation::focus: return grabFocus(accessible);
        case AtspiOperation::hasKeyboardFocus: return hasKeyboardFocus(accessible);
        case AtspiOperation::key: return pressReturnFor(accessible);
        case AtspiOperation::mouse: return mouseFor(accessible, request.x, request.y, request.value);
        default: return nullptr;
    }
}

}  // namespace velmora
