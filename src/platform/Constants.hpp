#pragma once

// The values that are the program's own choice rather than protocol: where the
// service lives and which pages open for downloads and sign-in. Kept together
// so they are easy to find and change.

namespace velmora::constants {

inline constexpr const char* kDefaultServiceBaseURL = "https://velmora.ai";
inline constexpr const char* kDefaultCLIGatewayBaseURL = "https://cli.velmora.ai";
inline constexpr const char* kServiceURLVariable = "VELMORA_SERVICE_URL";
inline constexpr const char* kCLIGatewayURLVariable = "VELMORA_CLI_GATEWAY_URL";

// Web hosts the desktop window treats as the service's own.
inline constexpr const char* kWebHosts[] = {"velmora.ai", "www.velmora.ai", "app.velmora.ai"};
// Hosts of the sign-in pages the window may show.
inline constexpr const char* kSignInHosts[] = {"auth.openai.com", "chatgpt.com", "claude.ai", "console.anthropic.com"};
// Hosts of OpenAI's sign-in service: the only hosts whose https address the
// ChatGPT sign-in hands to the browser when Codex returns one. "auth.openai.com"
// serves the ChatGPT account login; "auth0.openai.com" is the older
// authorization host Codex releases have used.
inline constexpr const char* kOpenAISignInHosts[] = {"auth.openai.com", "auth0.openai.com"};

inline constexpr const char* kClaudeDownloadPageURL = "https://claude.ai/download";
inline constexpr const char* kCodexDownloadPageURL = "https://chatgpt.com/codex";
inline constexpr const char* kUpdateFeedURL = "https://velmora.ai/zovovud/appcast.xml";
// Where members of a system package find a new version.
inline constexpr const char* kDownloadPageURL = "https://velmora.ai/download";

inline constexpr const char* kCodexBundleIdentifier = "com.openai.codex";
inline constexpr const char* kClaudeBundleIdentifier = "com.anthropic.claudefordesktop";
// The Claude web host: the desktop app names its conversations with addresses
// there ("https://claude.ai/new", "https://claude.ai/chat/<id>").
inline constexpr const char* kClaudeWebHost = "claude.ai";

}  // namespace velmora::constants

namespace velmora::constants {

// The Tavik application's bundle identifier, which its signature binds.
inline constexpr const char* kTavikBundleIdentifier = "app.velmora.tavik";

}  // namespace velmora::constants
