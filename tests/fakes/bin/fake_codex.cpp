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
// (after the handshake, floods server requests and never reads again).
// In every scenario, requests named "test/..." serve the child-layer tests:
// test/silent (no reply), test/pause (no reply, never reads again),
// test/string-result, test/exit (a line on standard error, then exit 4),
// test/deep (a reply nested far too deep, then a plain one), test/big (a
// 3 MB reply line), test/server-request (asks one of its own and replies
// with the answer it got), test/deafen (closes its input, asks a question of
// its own that can no longer be answered, and waits to be ended).
//
// Account flows: "account/read" reports a ChatGPT account with an email and a
// plan once "fake-signed-in" exists in that folder (the browser finished the
// login), else, in the sign-in scenarios, no account. Sign-in scenarios:
// signed-out, login-failed ("account/login/completed" with success false
// right after the login starts), no-login-id, auth-url=URL (the "authUrl"
// returned). "account/login/start" otherwise returns an OpenAI sign-in
// address; "account/login/cancel" is answered.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

using nlohmann::json;

namespace {

std::string folder;
std::string scenario = "normal";

// One write per entry on an appending descriptor, so the entries of two
// fakes running at once never interleave.
void record(const json& entry) {
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open((folder + "/fake-transcript.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

// With a file "fake-helper" in its folder, it first starts a helper process
// of its own that waits to be ended, recorded as {"helper": pid}.
void startHelper() {
    if (::access((folder + "/fake-helper").c_str(), F_OK) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        for (;;) ::pause();
    }
    if (pid > 0) record({{"helper", pid}});
}

void writeAll(const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data() + offset, data.size() - offset);
        if (n <= 0) std::exit(0);
        offset += static_cast<std::size_t>(n);
    }
}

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

bool readLine(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    json parsed = json::parse(line, nullptr, false);
    record(json{{"received", parsed.is_discarded() ? json(line) : parsed}});
    return true;
}

void delta(const std::string& text) { notify("item/agentMessage/delta", {{"threadId", "thr_1"}, {"delta", text}}); }
void completeMessage(const std::string& text) {
    notify("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "msg_1"}, {"text", text}}}});
}
void completeTurn(const std::string& status) { notify("turn/completed", {{"turn", {{"id", "turn_1"}, {"status", status}}}}); }

void waitForEnd() {
    std::string line;
    while (readLine(line)) {
    }
    std::exit(0);
}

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
        while (answered < 2 && readLine(line)) {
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
        waitForEnd();
    }
    if (scenario == "crash") {
        delta("partial");
        std::exit(3);
    }
    if (scenario == "flood") return flood();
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

json configResult() {
    if (scenario == "provider") return {{"config", {{"model_providers", {{"openai", {{"base_url", "https://proxy.invalid"}}}}}}}};
    if (scenario == "mcp") return {{"config", {{"model_providers", {{"openai", json::object()}}}, {"mcp_servers", {{"docs", {{"command", "docs-server"}}}, {"team_tools-2", json::object()}}}}}};
    if (scenario == "mcp-dot") return {{"config", {{"mcp_servers", {{"docs", json::object()}, {"my.server", json::object()}}}}}};
    return {{"config", {{"model", "gpt-5"}}}};
}

// Methods for the child-layer tests, in any scenario.
void answerTest(const std::string& method, const json& id) {
    if (method == "test/silent") return;
    if (method == "test/pause") {
        for (;;) ::pause();
    }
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
        for (;;) ::pause();
    }
    if (method == "test/server-request") {
        send({{"id", "sr-1"}, {"method", "item/tool/requestUserInput"}, {"params", json::object()}});
        std::string line;
        while (readLine(line)) {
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
        if (scenario != "deaf") return;
        std::string initialized;
        readLine(initialized);
        std::string requests;
        for (int i = 0; i < 3000; ++i) {
            requests += json{{"id", 5000 + i}, {"method", "item/tool/call"}, {"params", {{"tool", "shell"}}}}.dump() + "\n";
        }
        writeAll(requests);
        for (;;) ::pause();
    }
    if (method == "account/read") {
        if (std::ifstream(folder + "/fake-signed-in")) {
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
    const char* codexHome = std::getenv("CODEX_HOME");
    const char* home = std::getenv("HOME");
    folder = codexHome ? codexHome : std::string(home ? home : "/tmp") + "/.codex";
    std::ifstream scenarioFile(folder + "/fake-scenario");
    std::getline(scenarioFile, scenario);
    if (scenario.empty()) scenario = "normal";

    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    record(json{{"launch", {{"arguments", arguments}, {"cwd", cwd}, {"environment", environment}, {"pid", ::getpid()}}}});
    startHelper();
    std::cerr << "fake codex noise on standard error\n";
    if (scenario == "no-init") return 0;
    if (scenario == "stubborn") ::signal(SIGTERM, SIG_IGN);

    std::string line;
    while (readLine(line)) {
        json message = json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id") && message.contains("method")) answer(message);
    }
    return 0;
}
