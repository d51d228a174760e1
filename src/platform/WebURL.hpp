#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// An absolute URL split into its parts, without decoding anything:
// scheme ":" ["//" [user [":" password] "@"] host [":" port]] path ["?" query] ["#" fragment].
// Self-contained (no other part of the program), so the web page's own
// process can use it too.
struct WebURL {
    std::string scheme;  // lower-cased
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;  // lower-cased; empty for URLs without an authority ("mailto:", "about:blank")
    std::optional<int> port;  // as written
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The port written, else the scheme's default (443 for https, 80 for http), else 0.
    int effectivePort() const;
};

// Nothing for text that is not an absolute URL, for a port that is not a
// number from 0 to 65535, and for white space or control characters anywhere.
// An http(s) URL with a backslash anywhere or with user information is
// refused too: browsers read a backslash as "/" there, so https://a\@b/ is
// host "a" to the web view but would be host "b" here.
std::optional<WebURL> parseWebURL(std::string_view text);

// Scheme, host and effective port all equal; both must have a host.
bool sameOrigin(const WebURL& a, const WebURL& b);

// `url` is an https URL of the same origin as `serviceBaseURL`.
bool isServiceHTTPSURL(std::string_view url, std::string_view serviceBaseURL);

// A URL the window may hand to the desktop's handler for its scheme: https,
// http, mailto or tel. Every other scheme may start a local program (a help
// viewer, a file manager mounting a share, another application's link
// handler) and is never handed on.
bool isHandedToDesktop(std::string_view url);

// What the window hands to the desktop for `url`, when isHandedToDesktop: the
// URL as it is, except that a mailto URL is rebuilt from its addresses and
// only its "to", "cc", "subject" and "body" fields (values as written, in
// their order), since mail clients honour fields such as "attach" that name
// a local file.
std::optional<std::string> urlHandedToDesktop(std::string_view url);

}  // namespace velmora
