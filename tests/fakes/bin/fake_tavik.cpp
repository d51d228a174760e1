// A stand-in for the Tavik worker ("Tavik --velmora-worker"): line-framed JSON
// on standard input and output. The scenario is the first line of
// "$HOME/.fake-tavik/scenario"; the launch (arguments, environment, pid) and
// every line received are appended to "transcript.jsonl" there.
//
// Scenarios: normal, deltas (200 pieces "p0 ", "p1 "..., and no reply), protocol2,
// not-ready, model-mismatch, error, non-object, overflow, exit (dies
// mid-chat), hang (a chat never answered), slow (a chat answered after a
// status arrived, so the two overlap), deaf (stops reading after its first
// status but keeps running), busy (a chat held back until a second status
// arrives; the first status sent meanwhile is never answered), idle-flood
// (after answering a status, writes 300,000 bytes without a line feed and
// waits to be ended).
// In every scenario the worker first writes lines the client must drop: text
// that is not JSON, an object without an integer id, and a reply for an id
// nobody asked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

using nlohmann::json;

namespace {

constexpr const char* kModel = "tavik-small-1";
std::string folder;
std::string scenario = "normal";
std::mutex outputLock;

void record(const json& entry) {
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open((folder + "/transcript.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
    std::lock_guard guard(outputLock);
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data() + offset, data.size() - offset);
        if (n <= 0) std::_Exit(0);
        offset += static_cast<std::size_t>(n);
    }
}

void send(const json& message) { writeAll(message.dump() + "\n"); }

json statusResult() {
    if (scenario == "protocol2") return {{"protocol", 2}, {"ready", true}, {"model", kModel}};
    if (scenario == "not-ready") return {{"protocol", 1}, {"ready", false}, {"detail", "Downloading the model."}};
    return {{"protocol", 1}, {"ready", true}, {"model", kModel}, {"version", "0.2.0"}};
}

json chatReply(const std::string& text, const std::string& model = kModel) {
    return {{"result", {{"source", "local:tavik"}, {"model", model}, {"text", text}}}};
}

void chat(const json& id, const std::string& prompt) {
    auto reply = [&](json message) {
        message["id"] = id;
        send(message);
    };
    auto delta = [&](const std::string& piece) { send({{"id", id}, {"delta", piece}}); };
    if (scenario == "hang") return;
    if (scenario == "deltas") {
        for (int i = 0; i < 200; ++i) delta("p" + std::to_string(i) + " ");
        return;
    }
    if (scenario == "model-mismatch") return reply(chatReply("Hello.", "tavik-large-2"));
    if (scenario == "error") return reply({{"error", "Tavik ran out of memory."}});
    if (scenario == "non-object") return reply({{"result", "Hello."}});
    if (scenario == "overflow") {
        writeAll(std::string(300'000, 'x'));
        reply(chatReply("Too late."));
        return;
    }
    if (scenario == "exit") {
        delta("Half");
        std::_Exit(3);
    }
    delta("Hello");
    delta(", ");
    reply(chatReply("Hello, you said " + std::to_string(prompt.size()) + " bytes."));
}

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    folder = std::string(home ? home : ".") + "/.fake-tavik";
    ::mkdir(folder.c_str(), 0700);
    {
        int fd = ::open((folder + "/scenario").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[128];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (n > 0) scenario = std::string(buffer, static_cast<std::size_t>(n));
            if (auto end = scenario.find('\n'); end != std::string::npos) scenario.resize(end);
        }
    }
    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    record({{"launch", {{"arguments", arguments}, {"environment", environment}, {"pid", ::getpid()}}}});

    startHelper();
    writeAll("not json\n{\"delta\":\"stray\"}\n{\"id\":\"1\",\"result\":{}}\n{\"id\":999,\"result\":{}}\n");

    json slowId;
    bool ignoredStatus = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        json request = json::parse(line, nullptr, false);
        record({{"received", request}});
        if (!request.is_object()) continue;
        json id = request.value("id", json());
        std::string action = request.value("action", "");
        if (action == "status") {
            if (scenario == "busy" && !slowId.is_null() && !ignoredStatus) {
                ignoredStatus = true;
                continue;
            }
            if (scenario == "idle-flood") {
                send({{"id", id}, {"result", statusResult()}});
                writeAll(std::string(300'000, 'x'));
                while (true) ::pause();
            }
            if (scenario == "deaf") {
                // Reads nothing more, yet keeps running until it is told to end;
                // its input is closed before the reply, so the next write fails.
                ::close(STDIN_FILENO);
                send({{"id", id}, {"result", statusResult()}});
                while (true) ::pause();
            }
            send({{"id", id}, {"result", statusResult()}});
            // The chat held back until now answers after the status that overtook it.
            if (!slowId.is_null()) {
                send(json{{"id", slowId}, {"delta", "Slow"}});
                json reply = chatReply("Slow reply.");
                reply["id"] = slowId;
                send(reply);
                slowId = nullptr;
            }
        } else if (action == "chat") {
            if (scenario == "slow" || scenario == "busy") {
                slowId = id;
                continue;
            }
            chat(id, request.value("prompt", ""));
        } else {
            send({{"id", id}, {"error", "Unknown action."}});
        }
    }
    return 0;
}
