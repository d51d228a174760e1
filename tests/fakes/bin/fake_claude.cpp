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
// Login ("auth login --claudeai"): writes a line to each output, records its
// pid in ~/.claude/fake-login-pid, then acts as ~/.claude/fake-login-scenario
// says: wait (the default: stays until signalled), sign-in (writes
// ~/.claude/fake-signed-in, then stays until signalled) or exit (ends at once
// without signing in). Once ~/.claude/fake-signed-in exists, "initialize"
// reports a Claude Max subscription whatever the scenario.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

using nlohmann::json;

namespace {

std::string folder;
std::string scenario = "normal";
// The tool a task runs, in the task's process group.
pid_t taskTool = 0;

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

void send(const json& message) { writeAll(message.dump() + "\n"); }

bool readLine(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    json parsed = json::parse(line, nullptr, false);
    record(json{{"received", parsed.is_discarded() ? json(line) : parsed}});
    return true;
}

void waitForEnd() {
    std::string line;
    while (readLine(line)) {
    }
    std::exit(0);
}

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
    if (std::ifstream(folder + "/fake-signed-in")) return value;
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
        waitForEnd();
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
            if (!readLine(line)) std::exit(0);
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
    std::ifstream scenarioFile(folder + "/fake-task-scenario");
    std::string task;
    std::getline(scenarioFile, task);
    if (task.empty()) task = "completed";
    auto line = [](const json& message) { writeAll(message.dump() + "\n"); };
    line({{"type", "system"}, {"subtype", "init"}, {"session_id", "task-session-1"}});
    line({{"type", "assistant"}, {"message", {{"content", json::array({textBlock("Working on it")})}}}});
    if (task == "completed") {
        line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Built the app."},
              {"session_id", "task-session-1"}, {"permission_denials", json::array()}});
        return 0;
    }
    if (task == "denied") {
        line({{"type", "result"}, {"is_error", false}, {"result", ""}, {"session_id", "task-session-1"},
              {"permission_denials", json::array({{{"tool_name", "Bash"}}})}});
        return 0;
    }
    if (task == "denied-with-result") {
        line({{"type", "result"}, {"is_error", false}, {"result", "Did what I could."},
              {"permission_denials", json::array({{{"tool_name", "Bash"}}})}});
        return 0;
    }
    if (task == "is-error") {
        line({{"type", "result"}, {"is_error", true}, {"result", "Usage limit reached"}});
        return 0;
    }
    if (task == "empty-result") {
        line({{"type", "result"}, {"is_error", false}, {"result", ""}, {"session_id", "task-session-1"},
              {"permission_denials", json::array()}});
        return 0;
    }
    if (task == "allowance") {
        line({{"type", "result"}, {"is_error", true}, {"result", "Your weekly Velmora allowance has been used (429)."}});
        return 0;
    }
    if (task == "no-result") return 0;
    if (task == "exit-with-result") {
        line({{"type", "result"}, {"is_error", true}, {"result", "Invalid API key"}});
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
        if (taskTool == 0) {
            for (;;) ::pause();
        }
        ::signal(SIGTERM, [](int) {
            ::waitpid(taskTool, nullptr, 0);
            ::_exit(0);
        });
        std::ofstream(folder + "/fake-task-tool-pid") << taskTool << "\n";
        std::ofstream(folder + "/fake-task-waiting") << "1\n";
        for (;;) ::pause();
    }
    if (task == "never-ends") {
        ::signal(SIGTERM, SIG_IGN);
        std::ofstream(folder + "/fake-task-waiting") << "1\n";
        for (;;) ::pause();
    }
    return 3;
}

int runLogin() {
    std::ifstream scenarioFile(folder + "/fake-login-scenario");
    std::string login;
    std::getline(scenarioFile, login);
    std::cout << "Opening the browser to sign in..." << std::endl;
    std::cerr << "fake claude login noise" << std::endl;
    std::ofstream(folder + "/fake-login-pid") << ::getpid() << "\n";
    if (login == "exit") return 1;
    if (login == "sign-in") std::ofstream(folder + "/fake-signed-in") << "1\n";
    for (;;) ::pause();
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
    const char* home = std::getenv("HOME");
    folder = std::string(home ? home : "/tmp") + "/.claude";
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
    while (readLine(line)) {
        json message = json::parse(line, nullptr, false);
        if (!message.is_object()) continue;
        std::string type = message.value("type", "");
        if (type == "control_request") answerControl(message);
        else if (type == "user") runTurn();
    }
    return 0;
}
