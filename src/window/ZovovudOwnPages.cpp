#include "window/ZovovudOwnPages.hpp"

namespace velmora {
namespace {

// Without colours of its own a page is drawn on whatever lies behind the
// view: black on X11 without a compositor, the desktop on Wayland.
constexpr const char* kHead = R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<style>
html { background: #ffffff; color: #1d1d1f; }
body { margin: 0; padding: 48px; font: 17px system-ui, -apple-system, sans-serif; }
h1 { color: #1d1d1f; }
p { color: #555555; }
code { font-size: 15px; }
@media (prefers-color-scheme: dark) {
  html { background: #2d2d2d; color: #eeeeec; }
  h1 { color: #eeeeec; }
  p { color: #bdbdbd; }
}
</style>
</head>
<body>
)HTML";

constexpr const char* kFoot = "</body>\n</html>\n";

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string connectionText(const nlohmann::json& remote) {
    if (remote.is_object()) {
        auto detail = remote.find("detail");
        if (detail != remote.end() && detail->is_string() && !detail->get<std::string>().empty()) return *detail;
        auto state = remote.find("state");
        if (state != remote.end() && state->is_string() && !state->get<std::string>().empty()) return *state;
    }
    return "Not known yet.";
}

}  // namespace

std::string zovovudReconnectPage() {
    return std::string(kHead) +
           "<h1>Let’s reconnect.</h1>\n"
           "<p>Close and reopen Velmora Zovovud to try connecting this computer again.</p>\n" +
           kFoot;
}

std::string zovovudUnreachablePage() {
    return std::string(kHead) +
           "<h1>Velmora can’t be reached right now.</h1>\n"
           "<p>Check this computer’s internet connection. Velmora Zovovud keeps trying and opens your account here as "
           "soon as the service answers.</p>\n" +
           kFoot;
}

std::string zovovudPlainServicePage(const std::string& serviceBaseURL, const nlohmann::json& remote) {
    return std::string(kHead) +
           "<h1>This window shows Velmora only over https.</h1>\n"
           "<p>The Velmora service is set to <code>" + escaped(serviceBaseURL) +
           "</code>, an address without https, so this window does not show its pages: no sign-in, account or "
           "settings here.</p>\n"
           "<p>The rest of Velmora Zovovud works with it: the menu’s switches for Codex and Claude Zovovud, and the "
           "connection that lets your phone reach this computer.</p>\n"
           "<p>This computer’s connection: <strong id=\"connection\">" + escaped(connectionText(remote)) +
           "</strong></p>\n" + kFoot;
}

}  // namespace velmora
