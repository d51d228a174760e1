// A stand-in for Claude Code in stream-json mode ("claude -p --input-format
// stream-json --output-format stream-json ..."). The scenario is the first
// line of "fake-scenario" in ~/.claude; every line received, and the launch
// itself (arguments, folder, environment, pid), is appended to
// "fake-transcript.jsonl" there, so tests can check what the program sent.
//
// Scenarios: normal, claude-max (subscription type "Claude MAX"), token-source
// (the account carries "tokenSource"), api-provider (not first party), free
// (no paid subscription), permission (asks a tool permission mid-turn and
// goes on once answered), no-model (no assistant message names a model),
// is-error, error-subtype, blank, noise (junk lines before the normal reply),
// flood (a line past every buffer limit), crash, hang, stubborn (hang,
// ignoring SIGTERM), no-init (exits at once), init-error, set-model-error.
//
// Login ("auth login --claudeai"), as Claude Code does it: opens its own
// sign-in page (a callback to a local port) through $BROWSER when set, prints
// the other, manual-code address and "Paste code here if prompted > ", and
// writes a line to standard error; records its pid in ~/.claude/fake-login-pid,
// then acts as ~/.claude/fake-login-scenario says: wait (the default: records
// the lines pasted on its standard input, then stays until signalled), sign-in
// (writes ~/.claude/fake-signed-in, then the same) or exit (ends at once
// without signing in). The lines of ~/.claude/fake-login-output, when there,
// are printed on its standard output before it waits. Once ~/.claude/fake-signed-in exists, "initialize"
// reports a Claude Max subscription whatever the scenario.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/FakeTool.hpp"

using namespace velmora::fakes;

namespace {

FakeTool tool(toolFolder(".claude"), "fake-transcript.jsonl");
std::string scenario = "normal";
// The tool a task runs, in the task's process group.
pid_t taskTool = 0;

void send(const json& message) { sendLine(message); }

void assistant(const json& content, const char* model = "claude-opus-4-1") {
    json message = {{"id", "msg_1"}, {"role", "assistant"}, {"content", content}};
    if (model) message["model"] = model;
    send({{"type", "assistant"}, {"message", message}, {"session_id", "s1"}});
}
json textBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
void result(const json& text, const std::string& subtype = "success", bool isError = false) {
    json message = {{"type", "result"}, {"subtype", subtype}, {"is_error", isError}, {"session_id", "s1"}};
    if (!text.is_null()) message["result"] = text;
    send(message);
}

json account() {
    json value = {{"email", "member@example.com"}, {"apiProvider", "firstParty"}, {"subscriptionType", "max"}};
    if (tool.has("fake-signed-in")) return value;
    if (scenario == "claude-max") value["subscriptionType"] = "Claude MAX";
    if (scenario == "token-source") {
        value["subscriptionType"] = "Claude MAX";
        value["tokenSource"] = "apiKeyHelper";
    }
    if (scenario == "api-provider") value["apiProvider"] = "bedrock";
    if (scenario == "free") value["subscriptionType"] = "free";
    return value;
}

json models() {
    return json::array({{{"value", "opus"}, {"displayName", "Opus"}, {"resolvedModel", "claude-opus-4-1"}},
                        {{"value", "default"}, {"displayName", "Default (recommended)"}},
                        {{"value", ""}, {"displayName", "Empty"}},
                        {{"value", std::string(161, 'm')}},
                        {{"displayName", "No value"}},
                        {{"value", "sonnet"}, {"displayName", 7}, {"resolvedModel", false}}});
}

void controlResponse(const json& id, const json& response) {
    send({{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", id}, {"response", response}}}});
}
void controlError(const json& id, const std::string& error) {
    send({{"type", "control_response"}, {"response", {{"subtype", "error"}, {"request_id", id}, {"error", error}}}});
}

void runTurn() {
    send({{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}, {"tools", json::array()}});
    if (scenario == "noise") {
        writeAll("not json\n[1,2]\n\"text\"\n{\"type\": 5}\n{\"type\":\"stream_event\"}\n");
        writeAll("{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"velmora-99\"}}\n");
        writeAll("{\"type\":\"assistant\",\"message\":{\"model\":\"deep\",\"x\":" + std::string(100000, '[') +
                 std::string(100000, ']') + "}}\n");
    }
    if (scenario == "hang" || scenario == "stubborn") {
        assistant(json::array({textBlock("Thinking")}));
        tool.readUntilEnd();
    }
    if (scenario == "crash") {
        assistant(json::array({textBlock("partial")}));
        std::exit(3);
    }
    if (scenario == "flood") {
        std::string block(64 * 1024, 'x');
        for (int i = 0; i < 48; ++i) writeAll(block);  // about 3 MB without a line feed
        writeAll("\n");
        assistant(json::array({textBlock("late")}));
        return result("late");
    }
    if (scenario == "permission") {
        assistant(json::array({textBlock("Let me check.")}));
        send({{"type", "control_request"},
              {"request_id", "perm-1"},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}});
        std::string line;
        for (;;) {
            if (!tool.readLine(line)) std::exit(0);
            json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("type", "") == "control_response") break;
        }
        assistant(json::array({textBlock("I answer without tools.")}));
        return result("I answer without tools.");
    }
    if (scenario == "no-model") {
        assistant(json::array({textBlock("Hello")}), nullptr);
        return result("Hello");
    }
    if (scenario == "blank") {
        assistant(json::array({textBlock(" \n ")}));
        return result(" \n");
    }
    assistant(json::array({textBlock("Hello,"), {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}}, textBlock("world")}));
    if (scenario == "is-error") return result("Usage limit reached", "success", true);
    if (scenario == "error-subtype") return result(nullptr, "error_max_turns");
    result("Hello,\nworld");
}

// A task run (--print, stream-json out), its scenario from
// ~/.claude/fake-task-scenario: what it writes, and how it exits.
int runTask() {
    std::string task = tool.firstLine("fake-task-scenario", "completed");
    send({{"type", "system"}, {"subtype", "init"}, {"session_id", "task-session-1"}});
    send({{"type", "assistant"}, {"message", {{"content", json::array({textBlock("Working on it")})}}}});
    if (task == "completed") {
        send({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Built the app."},
              {"session_id", "task-session-1"}, {"permission_denials", json::array()}});
        return 0;
    }
    if (task == "denied") {
        send({{"type", "result"}, {"is_error", false}, {"result", ""}, {"session_id", "task-session-1"},
              {"permission_denials", json::array({{{"tool_name", "Bash"}}})}});
        return 0;
    }
    if (task == "denied-with-result") {
        send({{"type", "result"}, {"is_error", false}, {"result", "Did what I could."},
              {"permission_denials", json::array({{{"tool_name", "Bash"}}})}});
        return 0;
    }
    if (task == "is-error") {
        send({{"type", "result"}, {"is_error", true}, {"result", "Usage limit reached"}});
        return 0;
    }
    if (task == "empty-result") {
        send({{"type", "result"}, {"is_error", false}, {"result", ""}, {"session_id", "task-session-1"},
              {"permission_denials", json::array()}});
        return 0;
    }
    if (task == "allowance") {
        send({{"type", "result"}, {"is_error", true}, {"result", "Your weekly Velmora allowance has been used (429)."}});
        return 0;
    }
    if (task == "no-result") return 0;
    if (task == "exit-with-result") {
        send({{"type", "result"}, {"is_error", true}, {"result", "Invalid API key"}});
        return 1;
    }
    if (task == "exit-with-error-text") {
        std::cerr << "  claude: cannot reach the gateway  \n";
        return 2;
    }
    if (task == "works-with-a-tool") {
        // A tool of its own in its process group, as Claude Code runs one;
        // its pid goes to "fake-task-tool-pid", then "fake-task-waiting"
        // shows. Signalled, it waits for its tool (which ends only when
        // signalled too) before it ends.
        taskTool = ::fork();
        if (taskTool == 0) pauseForever();
        ::signal(SIGTERM, [](int) {
            ::waitpid(taskTool, nullptr, 0);
            ::_exit(0);
        });
        tool.mark("fake-task-tool-pid", std::to_string(taskTool) + "\n");
        tool.mark("fake-task-waiting", "1\n");
        pauseForever();
    }
    if (task == "until-released") {
        // Works until ~/.claude/fake-task-release exists, then finishes as "completed" does.
        tool.mark("fake-task-waiting", "1\n");
        while (!tool.has("fake-task-release")) ::usleep(50 * 1000);
        send({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Built the app."},
              {"session_id", "task-session-1"}, {"permission_denials", json::array()}});
        return 0;
    }
    if (task == "never-ends") {
        ::signal(SIGTERM, SIG_IGN);
        tool.mark("fake-task-waiting", "1\n");
        pauseForever();
    }
    return 3;
}

const char* const kOwnPage =
    "https://claude.com/cai/oauth/authorize?code=true&client_id=fake&response_type=code"
    "&redirect_uri=http%3A%2F%2Flocalhost%3A45159%2Fcallback&state=fake-state";
const char* const kManualPage =
    "https://claude.com/cai/oauth/authorize?code=true&client_id=fake&response_type=code"
    "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback&state=fake-state";

int runLogin() {
    std::string login = tool.firstLine("fake-login-scenario");
    std::cout << "Opening browser to sign in\u2026" << std::endl;
    if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
        pid_t child = ::fork();
        if (child == 0) {
            ::execlp(browser, browser, kOwnPage, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
    std::cout << "If the browser didn't open, visit: " << kManualPage << std::endl;
    std::cout << "Paste code here if prompted > " << std::flush;
    std::cerr << "fake claude login noise" << std::endl;
    if (tool.has("fake-login-output")) {
        std::ifstream printed(tool.path("fake-login-output"));
        for (std::string line; std::getline(printed, line);) std::cout << line << std::endl;
    }
    tool.mark("fake-login-pid", std::to_string(::getpid()) + "\n");
    if (login == "exit") return 1;
    if (login == "sign-in") tool.mark("fake-signed-in", "1\n");
    std::string pasted;
    while (tool.readLine(pasted, {{"login", true}})) {
    }
    pauseForever();
}

void answerControl(const json& message) {
    json id = message.value("request_id", json());
    json request = message.value("request", json::object());
    std::string subtype = request.value("subtype", "");
    if (subtype == "initialize") {
        if (scenario == "init-error") return controlError(id, "not signed in");
        return controlResponse(id, {{"account", account()}, {"models", models()}, {"commands", json::array()}});
    }
    if (subtype == "set_model") {
        if (scenario == "set-model-error") return controlError(id, "unknown model");
        return send({{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", id}}}});
    }
    controlError(id, "unknown request");
}

}  // namespace

int main(int argc, char** argv) {
    // As the real one answers; "fake-version" in ~/.claude names another.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << tool.firstLine("fake-version", "2.1.328 (Claude Code)") << std::endl;
        return 0;
    }
    scenario = tool.firstLine("fake-scenario", "normal");
    tool.recordLaunch(argc, argv);
    tool.startHelper();
    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    for (const auto& argument : arguments) {
        if (argument == "--print") return runTask();
    }
    if (arguments.size() >= 3 && arguments[arguments.size() - 3] == "auth" && arguments[arguments.size() - 2] == "login") {
        return runLogin();
    }
    std::cerr << "fake claude noise on standard error\n";
    if (scenario == "no-init") return 0;
    if (scenario == "stubborn") ::signal(SIGTERM, SIG_IGN);

    std::string line;
    while (tool.readLine(line)) {
        json message = json::parse(line, nullptr, false);
        if (!message.is_object()) continue;
        std::string type = message.value("type", "");
        if (type == "control_request") answerControl(message);
        else if (type == "user") runTurn();
    }
    return 0;
}
