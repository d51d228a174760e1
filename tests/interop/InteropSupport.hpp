#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/LoopbackHttpServer.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

// The pinned Codex CLI and Claude Code that scripts/install-interop put in
// ${XDG_CACHE_HOME:-$HOME/.cache}/velmora-zovovud/interop/<lockfile hash>
// (VELMORA_INTEROP_DIR names another folder).
struct InteropTools {
    static std::string folder() {
        if (const char* chosen = std::getenv("VELMORA_INTEROP_DIR"); chosen && *chosen) return chosen;
        std::string cache;
        if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
            cache = xdg;
        } else if (const char* home = std::getenv("HOME"); home && *home) {
            cache = std::string(home) + "/.cache";
        }
        return cache + "/velmora-zovovud/interop/" VELMORA_INTEROP_LOCK_HASH;
    }
    static std::string codex() { return folder() + "/node_modules/.bin/codex"; }
    static std::string claude() { return folder() + "/node_modules/.bin/claude"; }
    static bool installed() { return std::filesystem::exists(folder() + "/.complete"); }
    // The one line a missing install fails every interop test with.
    static std::string missing() {
        return "The pinned Codex CLI " VELMORA_INTEROP_CODEX_VERSION " and Claude Code " VELMORA_INTEROP_CLAUDE_VERSION
               " are not installed in " + folder() +
               ": run scripts/install-deps test (it needs the npm registry).";
    }
};

// Fails the test at once, with one clear line, when the tools are missing.
#define VELMORA_REQUIRE_INTEROP_TOOLS() \
    if (!::velmora::testing::InteropTools::installed()) GTEST_FAIL() << ::velmora::testing::InteropTools::missing()

// An executable in `folder` that runs `tool` with `variables` added: the tool
// as the program finds it, its model traffic sent to a loopback stand-in, and
// every other connection refused by an unreachable proxy, so that made-up
// sign-ins never leave this computer.
inline std::string offlineWrapper(const std::string& folder, const std::string& name, const std::string& tool,
                                  const std::string& variables = "") {
    std::filesystem::create_directories(folder);
    std::string path = folder + "/" + name;
    writeFile(path,
              "#!/bin/sh\n"
              "HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9\n"
              "https_proxy=$HTTPS_PROXY http_proxy=$HTTP_PROXY all_proxy=$ALL_PROXY\n"
              "NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost\n"
              "export HTTPS_PROXY HTTP_PROXY ALL_PROXY https_proxy http_proxy all_proxy NO_PROXY no_proxy\n" +
                  variables + "exec '" + tool + "' \"$@\"\n",
              true);
    return path;
}

// A stand-in for the Anthropic Messages API: every message is answered with
// `reply` (streamed as server-sent events when asked to stream), under the
// model the request named. Records every request.
struct AnthropicStandIn {
    explicit AnthropicStandIn(std::string reply) : reply(std::move(reply)) {}

    LoopbackHttpServer::Handler handler() {
        return [this](const RecordedRequest& request) {
            CannedResponse response;
            if (request.method != "POST" || request.path.find("/v1/messages") == std::string::npos ||
                request.path.find("count_tokens") != std::string::npos) {
                response.status = 404;
                response.body = "{}";
                return response;
            }
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            std::string model = body.is_object() ? body.value("model", "claude-stand-in") : "claude-stand-in";
            nlohmann::json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
            if (body.is_object() && body.value("stream", false)) {
                auto event = [](const std::string& name, const nlohmann::json& data) {
                    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
                };
                response.headers["Content-Type"] = "text/event-stream";
                response.body =
                    event("message_start", {{"type", "message_start"},
                                            {"message", {{"id", "msg_stand_in"}, {"type", "message"}, {"role", "assistant"},
                                                         {"model", model}, {"content", nlohmann::json::array()},
                                                         {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                                         {"usage", usage}}}}) +
                    event("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                                  {"content_block", {{"type", "text"}, {"text", ""}}}}) +
                    event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                                  {"delta", {{"type", "text_delta"}, {"text", reply}}}}) +
                    event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                    event("message_delta", {{"type", "message_delta"},
                                            {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                            {"usage", {{"output_tokens", 5}}}}) +
                    event("message_stop", {{"type", "message_stop"}});
            } else {
                response.body = nlohmann::json{{"id", "msg_stand_in"}, {"type", "message"}, {"role", "assistant"},
                                               {"model", model}, {"content", {{{"type", "text"}, {"text", reply}}}},
                                               {"stop_reason", "end_turn"}, {"usage", usage}}
                                    .dump();
            }
            return response;
        };
    }

    std::string reply;
};

}  // namespace velmora::testing
