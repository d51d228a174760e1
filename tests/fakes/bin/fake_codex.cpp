// A stand-in for "codex app-server --stdio": line-framed JSON on standard
// input and output. The scenario is the first line of "fake-scenario" in
// $CODEX_HOME (default ~/.codex); every line received, and the launch itself
// (arguments, folder, environment, pid), is appended to "fake-transcript.jsonl"
// there, so tests can check what the program sent.
//
// Scenarios: normal, deltas-only, tool, hang, blank, crash, failed-turn,
// api-key, account-error, provider, mcp, mcp-dot, paged, repeat-cursor,
// endless-pages, no-models, wrong-model, no-routing, partial, flood, no-init,
// stream:N (N one-character deltas written at once), deep (a delta nested far
// too deep before the normal reply), stubborn (hang, ignoring SIGTERM), deaf
// (after the handshake, floods server requests and never reads again),
// commentary (a "commentary" agent message, then the answer's deltas; the turn
// ends once "fake-release" exists in the folder), network-retry (part of the
// answer, then "error" notifications with "willRetry" and no end), and the
// configurations Codex refuses or reports: reserved-provider (a "configWarning"
// about a redefined built-in provider, then both reads fail as Codex fails them),
// chatgpt-base-url (the account look-up fails its routing discovery; the
// configuration names the address), openai-base-url (the configuration names
// an "openai_base_url").
// In every scenario, requests named "test/..." serve the child-layer tests:
// test/silent (no reply), test/pause (no reply, never reads again),
// test/string-result, test/exit (a line on standard error, then exit 4),
// test/deep (a reply nested far too deep, then a plain one), test/big (a
// 3 MB reply line), test/server-request (asks one of its own and replies
// with the answer it got), test/deafen (closes its input, asks a question of
// its own that can no longer be answered, and waits to be ended).
//
// "--version" prints "codex-cli 0.169.0", or the first line of "fake-version".
//
// Account flows: "account/read" reports a ChatGPT account with an email and a
// plan once "fake-signed-in" exists in that folder (the browser finished the
// login), else, in the sign-in scenarios, no account. Sign-in scenarios:
// signed-out, login-failed ("account/login/completed" with success false
// right after the login starts), no-login-id, auth-url=URL (the "authUrl"
// returned). "account/login/start" otherwise returns an OpenAI sign-in
// address; "account/login/cancel" is answered.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "support/FakeTool.hpp"

using namespace velmora::fakes;

namespace {

FakeTool tool(toolFolder(".codex", "CODEX_HOME"), "fake-transcript.jsonl");
std::string scenario = "normal";

void send(const json& message) {
    std::string line = message.dump() + "\n";
    if (scenario != "partial") return writeAll(line);
    // Pieces of one to seven bytes, each its own write.
    std::size_t offset = 0, size = 1;
    while (offset < line.size()) {
        writeAll(line.substr(offset, size));
        offset += size;
        size = size % 7 + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void notify(const std::string& method, const json& params) { send({{"method", method}, {"params", params}}); }
void reply(const json& id, const json& result) { send({{"id", id}, {"result", result}}); }

void delta(const std::string& text, const std::string& item = "msg_1") {
    notify("item/agentMessage/delta", {{"threadId", "thr_1"}, {"turnId", "turn_1"}, {"itemId", item}, {"delta", text}});
}
void completeMessage(const std::string& text, const std::string& item = "msg_1", const char* phase = "final_answer") {
    notify("item/completed", {{"threadId", "thr_1"},
                              {"turnId", "turn_1"},
                              {"item", {{"type", "agentMessage"}, {"id", item}, {"text", text}, {"phase", phase}}}});
}
void retrying(int attempt) {
    notify("error", {{"error",
                      {{"message", "Reconnecting... " + std::to_string(attempt) + "/5"},
                       {"codexErrorInfo", {{"responseStreamDisconnected", {{"httpStatusCode", nullptr}}}}},
                       {"additionalDetails", "error sending request"},
                       {"misalignment", nullptr}}},
                     {"willRetry", true},
                     {"threadId", "thr_1"},
                     {"turnId", "turn_1"}});
}
void completeTurn(const std::string& status) { notify("turn/completed", {{"turn", {{"id", "turn_1"}, {"status", status}}}}); }

void flood() {
    writeAll("not json\n[1,2]\n\"text\"\n{\"method\": 5}\n{\"id\": 77, \"result\": {}}\n");
    writeAll("{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"\xff\xfe\"}}\n");
    writeAll(std::string(100000, '[') + "\n");
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 48; ++i) writeAll(block);  // about 3 MB without a line feed
    writeAll("\n");
    delta("late");
    completeMessage("late");
    completeTurn("completed");
}

void runTurn() {
    if (scenario.rfind("stream:", 0) == 0) {
        int count = std::atoi(scenario.c_str() + 7);
        std::string batch;
        for (int i = 0; i < count; ++i) {
            batch += json{{"method", "item/agentMessage/delta"}, {"params", {{"delta", "x"}}}}.dump() + "\n";
        }
        writeAll(batch);
        completeTurn("completed");
        return;
    }
    if (scenario == "tool") {
        delta("Let me ");
        send({{"id", 900}, {"method", "item/tool/call"}, {"params", {{"tool", "shell"}}}});
        send({{"id", "approve-1"}, {"method", "item/commandExecution/requestApproval"}, {"params", json::object()}});
        int answered = 0;
        std::string line;
        while (answered < 2 && tool.readLine(line)) {
            json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains("id") && !parsed.contains("method")) ++answered;
        }
        delta("answer without tools.");
        completeMessage("Let me answer without tools.");
        completeTurn("completed");
        return;
    }
    if (scenario == "deep") {
        // Were it parsed, its delta would lead the reply.
        writeAll("{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"deep\",\"x\":" +
                 std::string(100000, '[') + std::string(100000, ']') + "}}\n");
    }
    if (scenario == "hang" || scenario == "stubborn") {
        delta("Thinking");
        tool.readUntilEnd();
    }
    if (scenario == "crash") {
        delta("partial");
        std::exit(3);
    }
    if (scenario == "flood") return flood();
    if (scenario == "commentary") {
        delta("Checking ", "msg_c");
        delta("the profile.", "msg_c");
        completeMessage("Checking the profile.", "msg_c", "commentary");
        delta("Hello");
        delta(", world");
        for (int i = 0; i < 6000 && !tool.has("fake-release"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        completeMessage("Hello, world");
        return completeTurn("completed");
    }
    if (scenario == "network-retry") {
        delta("Hel");
        for (int attempt = 1; attempt <= 5; ++attempt) retrying(attempt);
        tool.readUntilEnd();
    }
    if (scenario == "blank") {
        delta("  \n ");
        completeMessage(" \n");
        completeTurn("completed");
        return;
    }
    delta("Hello");
    delta(", ");
    delta("world");
    if (scenario == "failed-turn") return completeTurn("failed");
    if (scenario != "deltas-only") completeMessage("Hello, world");
    completeTurn("completed");
}

json modelPage(const json& params) {
    std::string cursor = params.value("cursor", "");
    if (scenario == "no-models") return {{"data", json::array()}};
    if (scenario == "repeat-cursor") return {{"data", {{{"model", "gpt-5"}}}}, {"nextCursor", "c1"}};
    if (scenario == "endless-pages") return {{"data", {{{"model", "gpt-5"}}}}, {"nextCursor", "c" + cursor}};
    if (scenario == "paged") {
        if (cursor.empty()) {
            return {{"data", {{{"model", "gpt-a"}, {"displayName", "A"}}, {{"model", "gpt-b"}, {"isDefault", "yes"}}}},
                    {"nextCursor", "c1"}};
        }
        if (cursor == "c1") {
            return {{"data", {{{"model", "gpt-b"}, {"displayName", "B again"}},
                              {{"model", std::string(161, 'm')}},
                              {{"model", ""}},
                              {{"model", "gpt-c"}, {"hidden", true}}}},
                    {"nextCursor", "c2"}};
        }
        return {{"data", {{{"model", "gpt-d"}, {"displayName", "D"}, {"isDefault", true}}}}, {"nextCursor", ""}};
    }
    return {{"data",
             {{{"model", "gpt-hidden"}, {"hidden", true}, {"isDefault", true}},
              {{"model", "gpt-5"}, {"displayName", "GPT-5"}, {"isDefault", true}},
              {{"model", "gpt-5-mini"}, {"displayName", "GPT-5 mini"}, {"isDefault", false}}}},
            {"nextCursor", nullptr}};
}

constexpr const char* kReservedProvider =
    "model_providers contains reserved built-in provider IDs: `openai`. Built-in providers cannot be overridden. Rename "
    "your custom provider (for example, `openai-custom`).";

json configResult() {
    if (scenario == "chatgpt-base-url") {
        return {{"config", {{"model", nullptr}, {"openai_base_url", nullptr}, {"chatgpt_base_url", "https://proxy.invalid/backend-api/"}}}};
    }
    if (scenario == "openai-base-url") {
        return {{"config", {{"model", nullptr}, {"openai_base_url", "https://proxy.invalid/v1"}, {"chatgpt_base_url", "https://chatgpt.com/backend-api/"}}}};
    }
    if (scenario == "provider") return {{"config", {{"model_providers", {{"openai", {{"base_url", "https://proxy.invalid"}}}}}}}};
    if (scenario == "mcp") return {{"config", {{"model_providers", {{"openai", json::object()}}}, {"mcp_servers", {{"docs", {{"command", "docs-server"}}}, {"team_tools-2", json::object()}}}}}};
    if (scenario == "mcp-dot") return {{"config", {{"mcp_servers", {{"docs", json::object()}, {"my.server", json::object()}}}}}};
    // Codex names its built-in ChatGPT address when none is set.
    return {{"config", {{"model", "gpt-5"}, {"openai_base_url", nullptr}, {"chatgpt_base_url", "https://chatgpt.com/backend-api/"}}}};
}

// Methods for the child-layer tests, in any scenario.
void answerTest(const std::string& method, const json& id) {
    if (method == "test/silent") return;
    if (method == "test/pause") pauseForever();
    if (method == "test/string-result") return reply(id, "text");
    if (method == "test/exit") {
        std::cerr << "dying words\n" << std::flush;
        std::exit(4);
    }
    if (method == "test/deep") {
        // Were it parsed, its reply would come first.
        writeAll("{\"id\":" + id.dump() + ",\"result\":{\"deep\":true,\"x\":" + std::string(100000, '[') +
                 std::string(100000, ']') + "}}\n");
        return reply(id, {{"deep", false}});
    }
    if (method == "test/big") return reply(id, {{"text", std::string(3'000'000, 'b')}});
    if (method == "test/deafen") {
        ::close(STDIN_FILENO);
        send({{"id", "sr-deaf"}, {"method", "item/tool/requestUserInput"}, {"params", json::object()}});
        pauseForever();
    }
    if (method == "test/server-request") {
        send({{"id", "sr-1"}, {"method", "item/tool/requestUserInput"}, {"params", json::object()}});
        std::string line;
        while (tool.readLine(line)) {
            json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains("id") && !parsed.contains("method")) return reply(id, {{"answer", parsed}});
        }
        std::exit(0);
    }
    send({{"id", id}, {"error", {{"code", -32601}, {"message", "unknown method"}}}});
}

bool signInScenario() {
    return scenario == "signed-out" || scenario == "login-failed" || scenario == "no-login-id" ||
           scenario.rfind("auth-url=", 0) == 0;
}

void startLogin(const json& id) {
    static int logins = 0;
    std::string loginId = scenario == "no-login-id" ? "" : "login-" + std::to_string(++logins);
    std::string authUrl = "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_fake&state=" +
                          std::to_string(logins);
    if (scenario.rfind("auth-url=", 0) == 0) authUrl = scenario.substr(9);
    reply(id, {{"type", "chatgpt"}, {"loginId", loginId}, {"authUrl", authUrl}});
    if (scenario == "login-failed") {
        notify("account/login/completed", {{"loginId", loginId}, {"success", false}, {"error", "Login timed out"}});
    }
}

void answer(const json& message) {
    std::string method = message.value("method", "");
    json id = message["id"];
    json params = message.value("params", json::object());
    if (method == "initialize") {
        reply(id, {{"userAgent", "fake_codex/1.0"}});
        if (scenario == "reserved-provider") {
            notify("configWarning", {{"summary", "Invalid configuration; using defaults."},
                                     {"details", tool.path("config.toml") + ":1:2: " + kReservedProvider},
                                     {"path", tool.path("config.toml")}});
        }
        if (scenario != "deaf") return;
        std::string initialized;
        tool.readLine(initialized);
        std::string requests;
        for (int i = 0; i < 3000; ++i) {
            requests += json{{"id", 5000 + i}, {"method", "item/tool/call"}, {"params", {{"tool", "shell"}}}}.dump() + "\n";
        }
        writeAll(requests);
        pauseForever();
    }
    auto fail = [&](const std::string& message) {
        send({{"id", id}, {"error", {{"code", -32603}, {"message", message}}}});
    };
    if (scenario == "reserved-provider" && method == "account/read") {
        return fail("failed to load workspace requirements: invalid configuration at " + tool.path("config.toml") + ":1:2");
    }
    if (scenario == "reserved-provider" && method == "config/read") {
        return fail(std::string("invalid configuration: ") + kReservedProvider + "\nin `model_providers`\n");
    }
    if (scenario == "chatgpt-base-url" && method == "account/read") return fail("workspace routing discovery failed");
    if (method == "account/read") {
        if (tool.has("fake-signed-in")) {
            return reply(id, {{"account", {{"type", "chatgpt"}, {"email", "member@example.com"}, {"planType", "plus"}}},
                              {"requiresOpenaiAuth", true}});
        }
        if (signInScenario()) return reply(id, {{"account", nullptr}, {"requiresOpenaiAuth", true}});
        if (scenario == "account-error") return send({{"id", id}, {"error", {{"code", -32000}, {"message", "no"}}}});
        std::string type = scenario == "api-key" ? "apiKey" : "chatgpt";
        return reply(id, {{"account", {{"type", type}, {"email", "member@example.com"}}}});
    }
    if (method == "account/login/start") return startLogin(id);
    if (method == "account/login/cancel") return reply(id, {{"status", "canceled"}});
    if (method == "config/read") return reply(id, configResult());
    if (method == "model/list") return reply(id, modelPage(params));
    if (method == "thread/start") {
        std::string model = scenario == "wrong-model" ? "gpt-other" : params.value("model", "");
        std::string provider = scenario == "no-routing" ? "azure" : "openai";
        return reply(id, {{"thread", {{"id", "thr_1"}}}, {"model", model}, {"modelProvider", provider}});
    }
    if (method == "turn/start") {
        reply(id, {{"turn", {{"id", "turn_1"}, {"status", "inProgress"}}}});
        return runTurn();
    }
    if (method.rfind("test/", 0) == 0) return answerTest(method, id);
    send({{"id", id}, {"error", {{"code", -32601}, {"message", "unknown method"}}}});
}

}  // namespace

int main(int argc, char** argv) {
    // As the real one answers; "fake-version" in the folder names another.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << tool.firstLine("fake-version", "codex-cli 0.169.0") << std::endl;
        return 0;
    }
    scenario = tool.firstLine("fake-scenario", "normal");
    tool.recordLaunch(argc, argv);
    tool.startHelper();
    std::cerr << "fake codex noise on standard error\n";
    if (scenario == "no-init") return 0;
    if (scenario == "stubborn") ::signal(SIGTERM, SIG_IGN);

    std::string line;
    while (tool.readLine(line)) {
        json message = json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id") && message.contains("method")) answer(message);
    }
    return 0;
}
