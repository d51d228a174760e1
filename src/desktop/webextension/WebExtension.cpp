// Loaded by WebKit into each web process of the window. It gives the main
// frame, and no other, the bridge entry `window.webkit.messageHandlers.<name>
// .postMessage(body)`, checks the sender's frame and security origin where
// WebKit knows them, and only then passes the post on to the view. Child
// frames' window.confirm answers false here, since the view's dialog signal
// cannot tell which frame asked.

#include <webkit2/webkit-web-extension.h>

#include <string>

#include "desktop/webextension/BridgeMessage.hpp"
#include "desktop/webextension/FrameTrust.hpp"

namespace {

struct Bridge {
    WebKitWebExtension* extension = nullptr;
    std::string handlerName;
    std::string trustedOrigin;
    // A world of our own: the page's scripts cannot replace what we read there.
    WebKitScriptWorld* isolatedWorld = nullptr;
};

Bridge* bridge = nullptr;

constexpr const char* kInstallEntry = R"JS((function (post, name) {
  const handler = Object.freeze({ postMessage: function postMessage(body) { post(body); } });
  const handlers = Object.freeze({ [name]: handler });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: handlers }),
    writable: false, enumerable: false, configurable: false
  });
}))JS";

constexpr const char* kDenyConfirm = R"JS(Object.defineProperty(window, 'confirm', {
  value: function confirm() { return false; },
  writable: false, enumerable: true, configurable: false
});)JS";

std::string securityOriginOf(WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, bridge->isolatedWorld);
    if (!context) return {};
    JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
    std::string origin;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        origin = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        (void)exception;
        jsc_context_clear_exception(context);
        origin.clear();
    }
    g_object_unref(context);
    return origin;
}

// The frame whose window got the entry, held weakly: it may go first.
struct EntryOwner {
    guint64 pageId = 0;
    GWeakRef frame;
};

void releaseOwner(gpointer data) {
    auto* owner = static_cast<EntryOwner*>(data);
    g_weak_ref_clear(&owner->frame);
    delete owner;
}

// A reference taken by g_weak_ref_get, given back on every way out.
struct FrameReference {
    explicit FrameReference(WebKitFrame* held) : frame(held) {}
    ~FrameReference() {
        if (frame) g_object_unref(frame);
    }
    FrameReference(const FrameReference&) = delete;
    FrameReference& operator=(const FrameReference&) = delete;
    WebKitFrame* frame;
};

// Called from the main frame's script as post(body).
void post(JSCValue* body, gpointer data) {
    auto* owner = static_cast<EntryOwner*>(data);
    WebKitWebPage* page = webkit_web_extension_get_page(bridge->extension, owner->pageId);
    FrameReference held(static_cast<WebKitFrame*>(g_weak_ref_get(&owner->frame)));
    if (!page || !held.frame || !body) return;
    gchar* json = jsc_value_to_json(body, 0);
    if (!json) return;
    std::string text(json);
    g_free(json);
    if (text.size() > velmora::kMaximumBridgeMessageBytes) return;
    velmora::BridgeSender sender;
    sender.isMainFrame = webkit_frame_is_main_frame(held.frame);
    sender.securityOrigin = securityOriginOf(held.frame);
    const char* pageURL = webkit_web_page_get_uri(page);
    sender.pageURL = pageURL ? pageURL : "";
    if (!velmora::mayReachBridge(sender, bridge->trustedOrigin)) return;
    GVariant* parameters = g_variant_new(VELMORA_BRIDGE_MESSAGE_FORMAT, bridge->handlerName.c_str(), text.c_str(),
                                         sender.isMainFrame, sender.securityOrigin.c_str());
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(VELMORA_BRIDGE_MESSAGE_NAME, parameters),
                                         nullptr, nullptr, nullptr);
}

void installEntry(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
    auto* owner = new EntryOwner;
    owner->pageId = webkit_web_page_get_id(page);
    g_weak_ref_init(&owner->frame, frame);
    JSCValue* function = jsc_value_new_function(context, nullptr, G_CALLBACK(post), owner, releaseOwner, G_TYPE_NONE,
                                                1, JSC_TYPE_VALUE);
    JSCValue* install = jsc_context_evaluate(context, kInstallEntry, -1);
    JSCValue* name = jsc_value_new_string(context, bridge->handlerName.c_str());
    if (install && jsc_value_is_function(install)) {
        JSCValue* result =
            jsc_value_function_call(install, JSC_TYPE_VALUE, function, JSC_TYPE_VALUE, name, G_TYPE_NONE);
        if (result) g_object_unref(result);
    }
    jsc_context_clear_exception(context);
    g_object_unref(name);
    if (install) g_object_unref(install);
    g_object_unref(function);
}

void denyConfirm(JSCContext* context) {
    JSCValue* result = jsc_context_evaluate(context, kDenyConfirm, -1);
    if (result) g_object_unref(result);
    jsc_context_clear_exception(context);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    if (webkit_frame_is_main_frame(frame)) {
        installEntry(context, page, frame);
    } else {
        denyConfirm(context);
    }
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* userData) {
    if (bridge || !userData || !g_variant_is_of_type(userData, G_VARIANT_TYPE(VELMORA_BRIDGE_SETTINGS_FORMAT))) {
        return;
    }
    const char* handlerName = nullptr;
    const char* trustedOrigin = nullptr;
    g_variant_get(userData, VELMORA_BRIDGE_SETTINGS_FORMAT, &handlerName, &trustedOrigin);
    bridge = new Bridge{extension, handlerName, trustedOrigin, webkit_script_world_new()};
    g_free(const_cast<char*>(handlerName));
    g_free(const_cast<char*>(trustedOrigin));
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
}
