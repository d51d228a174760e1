#include "window/ZovovudBridgeScript.hpp"

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// Pending requests live in a closure the page cannot reach; the two globals
// the native side relies on can be neither replaced nor removed.
constexpr const char* kScript = R"JS((() => {
  if (window.VelmoraZovovud) {
    return;
  }
  const pending = new Map();
  let sequence = 0;

  const call = (action, payload = {}) => new Promise((resolve, reject) => {
    sequence += 1;
    const id = "zovovud-" + Date.now() + "-" + sequence;
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.velmoraZovovud.postMessage({ id, action, payload });
  });

  Object.defineProperty(window, "__VELMORA_NATIVE_SHELL__", {
    value: Object.freeze({ platform: "macos", version: "__VELMORA_ZOVOVUD_VERSION__" }),
    writable: false,
    enumerable: false,
    configurable: false,
  });

  Object.defineProperty(window, "__velmoraZovovudResolve", {
    value: (message) => {
      const id = String(message && message.id);
      const entry = pending.get(id);
      if (!entry) {
        return;
      }
      pending.delete(id);
      if (message.ok) {
        entry.resolve(message.result || {});
        return;
      }
      const error = new Error(message.error || "Velmora Zovovud could not finish that.");
      error.code = message.code || "";
      entry.reject(error);
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  window.VelmoraZovovud = Object.freeze({
    status: () => call("status"),
    setIntegration: (target, enabled) => call("set-integration", { target, enabled: enabled === true }),
    refresh: () => call("refresh"),
    notify: (type) => call("notify", { type }),
    authenticate: () => call("authenticate"),
    codexAuth: (action) => call("codex-auth", { action }),
    claudeAuth: (action) => call("claude-auth", { action }),
    unlock: async (appSession) => {
      const ticket = await call("unlock", { appSession });
      const response = await fetch(ticket.url, { credentials: "same-origin", cache: "no-store" });
      let reply = {};
      try {
        reply = JSON.parse(await response.text());
      } catch (_) {
        reply = {};
      }
      if (!response.ok) {
        throw new Error((reply && reply.error) || "Velmora Zovovud could not unlock.");
      }
      return reply;
    },
  });
})();
)JS";

}  // namespace

std::string zovovudBridgeScript(const std::string& version) {
    // As a JSON string without its quotes: a valid JavaScript string body.
    std::string literal = nlohmann::json(version).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    literal = literal.substr(1, literal.size() - 2);
    std::string script = kScript;
    const std::string placeholder = kZovovudVersionPlaceholder;
    for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at + literal.size())) {
        script.replace(at, placeholder.size(), literal);
    }
    return script;
}

}  // namespace velmora
