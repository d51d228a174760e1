// The injected page script, run in WebKit's own JavaScript engine with a
// stand-in for the page's message handler and fetch.
#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include "window/ZovovudBridgeScript.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;

// What the page offers the script: a message handler that records each
// post, and a fetch that records each call and answers with `fetchReply`.
constexpr const char* kPage = R"JS(
var window = globalThis;
var posted = [];
var fetches = [];
var fetchReply = { ok: true, text: "{}" };
var outcomes = {};
window.webkit = { messageHandlers: { velmoraZovovud: { postMessage: (message) => posted.push(message) } } };
window.fetch = (url, options) => {
  fetches.push({ url, options });
  return Promise.resolve({ ok: fetchReply.ok, text: () => Promise.resolve(fetchReply.text) });
};
// Keeps how the promise settled under `name`.
var track = (name, promise) => promise.then(
  (value) => { outcomes[name] = { value }; },
  (error) => { outcomes[name] = { message: error.message, code: error.code, isError: error instanceof Error }; });
)JS";

// One engine for the process, never torn down: the engine's teardown calls
// into the C++ runtime of this (sanitized) program, which the sanitizer
// mistakes for a bad object.
JSCVirtualMachine* engine() {
    static JSCVirtualMachine* machine = jsc_virtual_machine_new();
    return machine;
}

// A fresh page (global object) in the shared engine.
class Page {
public:
    Page() : context_(jsc_context_new_with_virtual_machine(engine())) {
        run(kPage);
        run(zovovudBridgeScript("1.4.2"));
    }
    ~Page() { g_object_unref(context_); }

    // Evaluates `code` (pending promise jobs run before this returns) and
    // gives its value as JSON; a thrown exception fails the test.
    json run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception) << "\n" << code;
            jsc_context_clear_exception(context_);
            g_object_unref(value);
            return nullptr;
        }
        char* text = jsc_value_to_json(value, 0);
        g_object_unref(value);
        json result = text ? json::parse(text) : json();
        g_free(text);
        return result;
    }
    json posted() { return run("posted"); }
    json outcome(const std::string& name) { return run("outcomes[" + json(name).dump() + "] || null"); }
    void resolve(const json& message) { run("window.__velmoraZovovudResolve(" + message.dump() + ")"); }

private:
    JSCContext* context_;
};

TEST(ZovovudBridgeScript, TheShellDescriptionIsFrozenAndCannotBeReplaced) {
    Page page;
    EXPECT_EQ(page.run("window.__VELMORA_NATIVE_SHELL__"), (json{{"platform", "macos"}, {"version", "1.4.2"}}));
    page.run("window.__VELMORA_NATIVE_SHELL__ = {platform: 'web'}; delete window.__VELMORA_NATIVE_SHELL__;"
             "window.__VELMORA_NATIVE_SHELL__.version = '9';"
             "window.__velmoraZovovudResolve = () => 'mine'; delete window.__velmoraZovovudResolve;");
    EXPECT_EQ(page.run("window.__VELMORA_NATIVE_SHELL__"), (json{{"platform", "macos"}, {"version", "1.4.2"}}));
    EXPECT_EQ(page.run("window.__velmoraZovovudResolve({id: 'x'}) === undefined"), true);
    EXPECT_EQ(page.run("Object.keys(window).filter((key) => key.startsWith('__'))"), json::array());
    EXPECT_EQ(page.run("Object.isFrozen(window.VelmoraZovovud)"), true);

    // A second injection leaves the first bridge in place.
    page.run("var first = window.VelmoraZovovud");
    page.run(zovovudBridgeScript("2.0.0"));
    EXPECT_EQ(page.run("first === window.VelmoraZovovud"), true);
}

TEST(ZovovudBridgeScript, EachMethodPostsItsRequest) {
    Page page;
    page.run("VelmoraZovovud.status(); VelmoraZovovud.setIntegration('Codex', true);"
             "VelmoraZovovud.setIntegration('claude', 'true'); VelmoraZovovud.refresh();"
             "VelmoraZovovud.notify('signed-in'); VelmoraZovovud.authenticate();"
             "VelmoraZovovud.codexAuth('start'); VelmoraZovovud.claudeAuth('status');");
    json posted = page.posted();
    ASSERT_EQ(posted.size(), 8u);
    std::vector<json> requests;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        std::string id = posted[i]["id"];
        EXPECT_TRUE(id.starts_with("zovovud-") && id.ends_with("-" + std::to_string(i + 1))) << id;
        posted[i].erase("id");
        requests.push_back(posted[i]);
    }
    EXPECT_EQ(requests, (std::vector<json>{
                            {{"action", "status"}, {"payload", json::object()}},
                            {{"action", "set-integration"}, {"payload", {{"target", "Codex"}, {"enabled", true}}}},
                            {{"action", "set-integration"}, {"payload", {{"target", "claude"}, {"enabled", false}}}},
                            {{"action", "refresh"}, {"payload", json::object()}},
                            {{"action", "notify"}, {"payload", {{"type", "signed-in"}}}},
                            {{"action", "authenticate"}, {"payload", json::object()}},
                            {{"action", "codex-auth"}, {"payload", {{"action", "start"}}}},
                            {{"action", "claude-auth"}, {"payload", {{"action", "status"}}}},
                        }));
}

TEST(ZovovudBridgeScript, RepliesSettleTheirOwnPromiseOnce) {
    Page page;
    page.run("track('status', VelmoraZovovud.status()); track('refresh', VelmoraZovovud.refresh());"
             "track('bare', VelmoraZovovud.authenticate()); track('plain', VelmoraZovovud.notify('x'));");
    json posted = page.posted();
    page.resolve({{"id", "zovovud-0-99"}, {"ok", true}, {"result", {{"stray", true}}}});
    page.resolve({{"id", posted[0]["id"]}, {"ok", true}, {"result", {{"codex", "on"}}}});
    page.resolve({{"id", posted[0]["id"]}, {"ok", false}, {"error", "late"}});
    page.resolve({{"id", posted[1]["id"]}, {"ok", false}, {"error", "Nope."}, {"code", "unsupported_action"}});
    page.resolve({{"id", posted[2]["id"]}, {"ok", false}});
    page.resolve({{"id", posted[3]["id"]}, {"ok", true}});
    EXPECT_EQ(page.outcome("status"), (json{{"value", {{"codex", "on"}}}}));
    EXPECT_EQ(page.outcome("refresh"), (json{{"message", "Nope."}, {"code", "unsupported_action"}, {"isError", true}}));
    EXPECT_EQ(page.outcome("bare"),
              (json{{"message", "Velmora Zovovud could not finish that."}, {"code", ""}, {"isError", true}}));
    EXPECT_EQ(page.outcome("plain"), (json{{"value", json::object()}}));
}

TEST(ZovovudBridgeScript, UnlockFetchesTheTicketAndReportsItsOutcome) {
    struct Case {
        bool ok;
        std::string body;
        json outcome;
    };
    std::vector<Case> cases = {
        {true, R"({"unlocked":true})", {{"value", {{"unlocked", true}}}}},
        {true, "<html>", {{"value", json::object()}}},
        {false, R"({"error":"This ticket has expired."})", {{"message", "This ticket has expired."}, {"isError", true}}},
        {false, "<html>", {{"message", "Velmora Zovovud could not unlock."}, {"isError", true}}},
        {false, "null", {{"message", "Velmora Zovovud could not unlock."}, {"isError", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Page page;
        page.run("fetchReply = " + json{{"ok", c.ok}, {"text", c.body}}.dump() + ";"
                 "track('unlock', VelmoraZovovud.unlock('AbCdEfGhIjKlMnOpQrStUvWx'))");
        json posted = page.posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0]["action"], "unlock");
        EXPECT_EQ(posted[0]["payload"], (json{{"appSession", "AbCdEfGhIjKlMnOpQrStUvWx"}}));
        EXPECT_EQ(page.run("fetches"), json::array());
        page.resolve({{"id", posted[0]["id"]}, {"ok", true}, {"result", {{"url", "https://service.test/api/zovovud/session?t=1"}}}});
        EXPECT_EQ(page.run("fetches"), (json{{{"url", "https://service.test/api/zovovud/session?t=1"},
                                              {"options", {{"credentials", "same-origin"}, {"cache", "no-store"}}}}}));
        EXPECT_EQ(page.outcome("unlock"), c.outcome);
    }
}

}  // namespace
}  // namespace velmora
