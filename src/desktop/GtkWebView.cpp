#include "desktop/GtkWebView.hpp"

#include <utility>

#include <dlfcn.h>
#include <malloc.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include "desktop/ScopedEnvironmentDefaults.hpp"
#include "desktop/webextension/BridgeMessage.hpp"
#include "platform/Json.hpp"
#include "platform/WebURL.hpp"
#include "platform/linux/LibraryPages.hpp"

namespace velmora {
namespace {

constexpr int kMinimumWidth = 880;
constexpr int kMinimumHeight = 620;
constexpr int kLargestSide = 16384;
// Moving or resizing sends a burst of configure events: the size is written
// once the burst is over.
constexpr guint kSaveDelayMilliseconds = 1000;
constexpr guint kTrimDelaySeconds = 5;
// The hand-back of the engine's pages after a view went, while pending (main
// thread only): a view made meanwhile cancels it, since its code is in use.
guint pendingHandBack = 0;

bool isX11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

// WebKit reads its renderer settings once, in the first view and its first
// load (which starts the web process); nothing after that needs them.
bool webKitRendererChosen = false;

std::vector<std::pair<std::string, std::string>> rendererDefaultsUntilChosen() {
    return webKitRendererChosen ? std::vector<std::pair<std::string, std::string>>{} : webViewWithoutGL();
}

// A remembered position is used only while a monitor still shows that point.
bool onSomeMonitor(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, index), &area);
        if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return true;
    }
    return false;
}

// A confirm dialog held open until answered; dropped unanswered, it answers false.
struct PendingConfirm {
    explicit PendingConfirm(WebKitScriptDialog* dialog) : dialog(webkit_script_dialog_ref(dialog)) {}
    ~PendingConfirm() {
        answer(false);
        webkit_script_dialog_unref(dialog);
    }
    void answer(bool confirmed) {
        if (answered) return;
        answered = true;
        webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
        webkit_script_dialog_close(dialog);
    }
    WebKitScriptDialog* dialog;
    bool answered = false;
};

struct PendingEvaluation {
    std::weak_ptr<GtkWebView*> alive;
    std::function<void(std::optional<nlohmann::json>)> completion;
};

void evaluationFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingEvaluation> pending(static_cast<PendingEvaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<nlohmann::json> json;
    if (value) {
        if (gchar* text = jsc_value_to_json(value, 0)) {
            json = parseUntrustedJson(text);
            g_free(text);
        }
        g_object_unref(value);
    }
    g_clear_error(&error);
    if (pending->alive.lock()) pending->completion(std::move(json));
}

std::optional<int> intIn(const nlohmann::json& object, const char* key, int low, int high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<long long>();
    if (value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// GTK 3 follows the desktop's light or dark style only through its theme:
// GNOME's own choice ("color-scheme", which GTK 3 does not read) is handed on
// as GTK's dark preference, which WebKit follows too for the pages'
// `prefers-color-scheme`. Read from the local settings store, never over the
// bus; the settings object stays for the process's life, as the choice may
// change while it runs. Left alone where the desktop has no such choice.
void followDesktopColorScheme() {
    static bool following = false;
    if (std::exchange(following, true)) return;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (!schema) return;
    bool hasKey = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!hasKey) return;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    // A change back to "default" turns the preference off; at start
    // "default" leaves GTK's own setting as it is.
    auto apply = +[](GSettings* settings, gchar*, gpointer changed) {
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        bool dark = g_strcmp0(scheme, "prefer-dark") == 0;
        if (dark || changed || g_strcmp0(scheme, "prefer-light") == 0) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        }
        g_free(scheme);
    };
    apply(settings, nullptr, nullptr);
    g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(apply), GINT_TO_POINTER(1));
}

// The view paints the theme's content background, opaque: where a page (or
// none yet) leaves its background unpainted, nothing behind the window shows
// through (black on X11 without a compositor, the desktop on Wayland).
void paintOpaqueBackground(GtkWidget* window, WebKitWebView* view) {
    GdkRGBA colour{1, 1, 1, 1};
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_base_color", &colour)) {
        colour = {1, 1, 1, 1};
    }
    colour.alpha = 1;
    webkit_web_view_set_background_color(view, &colour);
}

}  // namespace

std::string webExtensionsDirectoryBesideModule() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&webExtensionsDirectoryBesideModule), &info) || !info.dli_fname) return {};
    gchar* folder = g_path_get_dirname(info.dli_fname);
    std::string result = std::string(folder) + "/web-extensions";
    g_free(folder);
    return result;
}

GtkWebView::GtkWebView(WebViewEvents& events, const WebViewSettings& settings, const GtkWebViewOptions& options)
    : events_(events), settings_(settings), alive_(std::make_shared<GtkWebView*>(this)) {
    if (pendingHandBack) {
        g_source_remove(pendingHandBack);
        pendingHandBack = 0;
    }
    const std::string& webKitFolder = settings_.dataFolder;  // the controller names a folder of its own
    std::optional<ScopedEnvironmentDefaults> rendererDefaults;
    rendererDefaults.emplace(rendererDefaultsUntilChosen());
    g_mkdir_with_parents(settings_.dataFolder.c_str(), 0700);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (webKitFolder + "/data").c_str(), "base-cache-directory",
        (webKitFolder + "/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (webKitFolder + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(data);
    // The service offers nothing to download: whatever starts one is cancelled
    // before a byte reaches the disk.
    g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    // The page's process runs in bubblewrap: none of the member's files (the
    // access pass among them; of the website data only the media-keys salt
    // WebKit lends it) and no session bus (so no Secret Service) beyond what
    // WebKit's own proxy lets through. Set before the context's first process
    // starts; the bridge's extension is let in, read-only.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    if (!options.webExtensionsDirectory.empty()) {
        webkit_web_context_add_path_to_sandbox(context_, options.webExtensionsDirectory.c_str(), TRUE);
    }
    webkit_web_context_set_web_extensions_directory(context_, options.webExtensionsDirectory.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new(VELMORA_BRIDGE_SETTINGS_FORMAT, settings_.messageHandlerName.c_str(),
                                settings_.trustedOrigin.c_str()));
    if (!options.testCertificatePEM.empty()) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(options.testCertificatePEM.c_str(), -1, &error);
        g_clear_error(&error);
        if (certificate) {
            for (const auto& host : options.testCertificateHosts) {
                webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
            }
            g_object_unref(certificate);
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!settings_.userScript.empty()) {
        WebKitUserScript* script = webkit_user_script_new(settings_.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webView_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* webSettings = webkit_web_view_get_settings(webView_);
    webkit_settings_set_enable_javascript(webSettings, TRUE);
    webkit_settings_set_enable_fullscreen(webSettings, TRUE);
    // The service's pages are documents, not games or video: drawn in
    // software they look the same, and the web process keeps no GL buffers.
    // With the renderer defaults above, this process never opens GL at all.
    webkit_settings_set_hardware_acceleration_policy(webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    rendererDefaults.reset();
    followDesktopColorScheme();

    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webView_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(webView_, "user-message-received", G_CALLBACK(onUserMessage), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // A header bar gives the window its title: "Velmora" stays the window's
    // name for the desktop, but the bar draws an empty title in its place.
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Velmora");
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
    gtk_window_set_title(GTK_WINDOW(window_), "Velmora");
    // The smallest the window gets on screen, its title bar included.
    gtk_widget_set_size_request(window_, kMinimumWidth, kMinimumHeight);
    restoreGeometry();
    gtk_window_set_default_size(GTK_WINDOW(window_), geometry_.width, geometry_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
    gtk_widget_show(GTK_WIDGET(webView_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    paintOpaqueBackground(window_, webView_);
    g_signal_connect(window_, "style-updated", G_CALLBACK(+[](GtkWidget* window, gpointer self) {
                         paintOpaqueBackground(window, static_cast<GtkWebView*>(self)->webView());
                     }),
                     this);
}

GtkWebView::~GtkWebView() {
    alive_.reset();
    cancelTimeout();
    if (saveSource_) g_source_remove(saveSource_);
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    saveGeometry();
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(context_);
    // What the page's side of WebKit freed (some of it a moment later, once
    // its processes have gone) goes back to the system rather than staying in
    // the allocator's free lists.
    // The engine's own code (WebKit, JavaScriptCore and the speech voices
    // WebKit links) does not run again until the window is next shown: its
    // pages go back too, read again from the files when they are needed.
    if (pendingHandBack) g_source_remove(pendingHandBack);
    pendingHandBack = g_timeout_add_seconds(kTrimDelaySeconds, [](gpointer) -> gboolean {
        pendingHandBack = 0;
        malloc_trim(0);
        handBackCleanLibraryPages({"libwebkit2gtk-", "libjavascriptcoregtk-", "libflite"});
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void GtkWebView::restoreGeometry() {
    gchar* contents = nullptr;
    gsize length = 0;
    std::string path = settings_.dataFolder + "/" + kStateFileName;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return;
    auto state = parseUntrustedJsonObject(std::string_view(contents, length));
    g_free(contents);
    if (!state) return;
    // The window's size request keeps it at its minimum whatever is read here.
    auto width = intIn(*state, "width", 1, kLargestSide);
    auto height = intIn(*state, "height", 1, kLargestSide);
    if (width && height) {
        geometry_.width = *width;
        geometry_.height = *height;
    }
    auto x = intIn(*state, "x", -kLargestSide, kLargestSide);
    auto y = intIn(*state, "y", -kLargestSide, kLargestSide);
    if (x && y) geometry_.position = std::make_pair(*x, *y);
}

void GtkWebView::saveGeometry() {
    if (gtk_widget_get_visible(window_)) {
        gtk_window_get_size(GTK_WINDOW(window_), &geometry_.width, &geometry_.height);
        // Wayland tells no client where its windows are.
        if (isX11()) {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            geometry_.position = std::make_pair(x, y);
        }
    }
    nlohmann::json state = {{"width", geometry_.width}, {"height", geometry_.height}};
    if (geometry_.position) {
        state["x"] = geometry_.position->first;
        state["y"] = geometry_.position->second;
    }
    g_mkdir_with_parents(settings_.dataFolder.c_str(), 0700);
    std::string path = settings_.dataFolder + "/" + kStateFileName;
    std::string text = state.dump();
    g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                             G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
}

void GtkWebView::startLoad(WebKitURIRequest* request, std::chrono::seconds timeout) {
    cancelTimeout();
    timedOut_ = false;
    {
        ScopedEnvironmentDefaults rendererDefaults(rendererDefaultsUntilChosen());
        webkit_web_view_load_request(webView_, request);
        webKitRendererChosen = true;
    }
    timeoutSource_ = g_timeout_add_seconds(
        static_cast<guint>(std::max<long long>(1, timeout.count())),
        [](gpointer self) -> gboolean {
            auto* view = static_cast<GtkWebView*>(self);
            view->timeoutSource_ = 0;
            if (webkit_web_view_is_loading(view->webView_)) {
                view->timedOut_ = true;
                webkit_web_view_stop_loading(view->webView_);
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkWebView::cancelTimeout() {
    if (timeoutSource_) g_source_remove(timeoutSource_);
    timeoutSource_ = 0;
}

void GtkWebView::load(const std::string& url, bool ignoreCache, std::chrono::seconds timeout) {
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    if (ignoreCache) {
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
            soup_message_headers_replace(headers, "Cache-Control", "no-cache");
            soup_message_headers_replace(headers, "Pragma", "no-cache");
        }
    }
    startLoad(request, timeout);
    g_object_unref(request);
}

void GtkWebView::loadUnchecked(const std::string& url) {
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    uncheckedURL_ = webkit_uri_request_get_uri(request);
    startLoad(request, std::chrono::seconds(60));
    g_object_unref(request);
}

void GtkWebView::loadHTML(const std::string& html, const std::string& baseURL) {
    cancelTimeout();
    ScopedEnvironmentDefaults rendererDefaults(rendererDefaultsUntilChosen());
    webkit_web_view_load_html(webView_, html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
    webKitRendererChosen = true;
}

void GtkWebView::evaluateJavaScript(const std::string& script,
                                    std::function<void(std::optional<nlohmann::json>)> completion) {
    auto* pending = new PendingEvaluation{alive_, std::move(completion)};
    webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluationFinished, pending);
}

std::string GtkWebView::url() const {
    const gchar* uri = webkit_web_view_get_uri(webView_);
    return uri ? uri : "";
}

void GtkWebView::setHidden(bool hidden) { gtk_widget_set_visible(GTK_WIDGET(webView_), !hidden); }

void GtkWebView::show() {
    if (!shownBefore_) {
        shownBefore_ = true;
        if (geometry_.position && isX11() && onSomeMonitor(geometry_.position->first, geometry_.position->second)) {
            gtk_window_move(GTK_WINDOW(window_), geometry_.position->first, geometry_.position->second);
        } else {
            gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        }
    }
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(webView_));
}

void GtkWebView::confirm(const std::string& message, std::function<void(bool)> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* pending = new std::function<void(bool)>(std::move(answer));
    // Modal to the window, answered from the main loop: no nested loop. Every
    // way the dialog ends (a button, Escape, its parent going) is one response.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* answer = static_cast<std::function<void(bool)>*>(data);
            if (*answer) {
                auto callback = std::move(*answer);
                *answer = nullptr;
                callback(response == GTK_RESPONSE_OK);
            }
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        pending,
        +[](gpointer data, GClosure*) {
            auto* answer = static_cast<std::function<void(bool)>*>(data);
            if (*answer) (*answer)(false);
            delete answer;
        },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

gboolean GtkWebView::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* view = static_cast<GtkWebView*>(self);
    view->saveGeometry();
    gtk_widget_hide(view->window_);
    view->events_.didCloseWindow();
    return TRUE;
}

gboolean GtkWebView::onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
    auto* view = static_cast<GtkWebView*>(self);
    if (view->saveSource_) g_source_remove(view->saveSource_);
    view->saveSource_ = g_timeout_add(
        kSaveDelayMilliseconds,
        [](gpointer self) -> gboolean {
            auto* view = static_cast<GtkWebView*>(self);
            view->saveSource_ = 0;
            view->saveGeometry();
            return G_SOURCE_REMOVE;
        },
        view);
    return FALSE;
}

namespace {

NavigationRequest navigationRequestOf(WebKitNavigationAction* action) {
    NavigationRequest result;
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri) result.url = uri;
    // WebKitGTK does not say which frame a navigation is in; a child frame's
    // own load or script is never a gesture, which is what the policy needs.
    result.isMainFrame = true;
    result.isUserGesture = action && webkit_navigation_action_is_user_gesture(action);
    return result;
}

}  // namespace

gboolean GtkWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
    auto* view = static_cast<GtkWebView*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would be saved to Downloads unasked:
        // the service offers no downloads, so nothing is ever saved.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request = navigationRequestOf(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second view: the target is the events' to place.
        webkit_policy_decision_ignore(decision);
        view->events_.didRequestNewWindow(request);
        return TRUE;
    }
    if (!view->uncheckedURL_.empty() && request.url == view->uncheckedURL_) {
        view->uncheckedURL_.clear();
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (view->events_.decidePolicyForNavigation(request) == NavigationPolicy::allow) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* GtkWebView::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<GtkWebView*>(self)->events_.didRequestNewWindow(navigationRequestOf(action));
    return nullptr;
}

void GtkWebView::onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self) {
    auto* view = static_cast<GtkWebView*>(self);
    const gchar* uri = webkit_web_view_get_uri(webView);
    if (event == WEBKIT_LOAD_STARTED) {
        view->loadFailed_ = view->reportFailure_ = false;
        view->startedURI_ = uri ? uri : "";
    }
    // A web address on a port WebKit refuses to use (9, 25, …) is not
    // loaded: WebKit commits an empty page in its place. The service cannot
    // be reached there.
    if (event == WEBKIT_LOAD_COMMITTED && g_strcmp0(uri, "about:blank") == 0) {
        auto started = parseWebURL(view->startedURI_);
        if (started && (started->scheme == "http" || started->scheme == "https")) {
            view->loadFailed_ = view->reportFailure_ = true;
        }
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    view->cancelTimeout();
    if (!view->loadFailed_) {
        view->events_.didFinishNavigation();
    } else if (std::exchange(view->reportFailure_, false)) {
        view->events_.didFailNavigation();
    }
}

gboolean GtkWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
    // A failed load leaves the page as it was: no error page of WebKit's.
    auto* view = static_cast<GtkWebView*>(self);
    view->loadFailed_ = true;
    // A load we or WebKit ended on purpose (a cancelled navigation, a refused
    // response, a new load in its place) is no failure; our own deadline is.
    // A port WebKit refuses to connect to is a service that cannot be
    // reached, not a decision of ours.
    bool restrictedPort = g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT);
    bool onPurpose = error && !restrictedPort &&
                     (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
                      error->domain == WEBKIT_DOWNLOAD_ERROR ||
                      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
    view->reportFailure_ = !onPurpose || std::exchange(view->timedOut_, false);
    return TRUE;
}

gboolean GtkWebView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    auto* view = static_cast<GtkWebView*>(self);
    auto pending = std::make_shared<PendingConfirm>(dialog);
    const gchar* message = webkit_script_dialog_get_message(dialog);
    view->events_.runConfirmPanel(message ? message : "", view->url(),
                                  [pending](bool confirmed) { pending->answer(confirmed); });
    return TRUE;
}

gboolean GtkWebView::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (g_strcmp0(webkit_user_message_get_name(message), VELMORA_BRIDGE_MESSAGE_NAME) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(VELMORA_BRIDGE_MESSAGE_FORMAT))) return TRUE;
    const gchar* name = nullptr;
    const gchar* body = nullptr;
    gboolean isMainFrame = FALSE;
    const gchar* origin = nullptr;
    g_variant_get(parameters, VELMORA_BRIDGE_MESSAGE_FORMAT, &name, &body, &isMainFrame, &origin);
    ScriptMessage script;
    script.name = name;
    script.body = body;
    script.isMainFrame = isMainFrame;
    if (auto parsed = parseWebURL(origin)) {
        script.originScheme = parsed->scheme;
        script.originHost = parsed->host;
        script.originPort = parsed->port.value_or(0);
    }
    g_free(const_cast<gchar*>(name));
    g_free(const_cast<gchar*>(body));
    g_free(const_cast<gchar*>(origin));
    static_cast<GtkWebView*>(self)->events_.didReceiveScriptMessage(script);
    return TRUE;
}

}  // namespace velmora
