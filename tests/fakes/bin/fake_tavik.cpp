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
// waits to be ended), delta-flood (answers a chat with 60,000-byte pieces
// without end).
// In every scenario the worker first writes lines the client must drop: text
// that is not JSON, an object without an integer id, and a reply for an id
// nobody asked.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/FakeTool.hpp"

using namespace velmora::fakes;

namespace {

constexpr const char* kModel = "tavik-small-1";
FakeTool tool(toolFolder(".fake-tavik", nullptr, "."), "transcript.jsonl");
std::string scenario = "normal";

void send(const json& message) { sendLine(message); }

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
    if (scenario == "delta-flood") {
        // Whole lines, as fast as the pipe takes them, until it is ended.
        const std::string piece(60'000, 'y');
        for (;;) delta(piece);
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
    ::mkdir(tool.folder().c_str(), 0700);
    scenario = tool.firstLine("scenario", "normal");
    tool.recordLaunch(argc, argv);

    tool.startHelper();
    writeAll("not json\n{\"delta\":\"stray\"}\n{\"id\":\"1\",\"result\":{}}\n{\"id\":999,\"result\":{}}\n");

    json slowId;
    bool ignoredStatus = false;
    std::string line;
    while (tool.readLine(line)) {
        json request = json::parse(line, nullptr, false);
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
                pauseForever();
            }
            if (scenario == "deaf") {
                // Reads nothing more, yet keeps running until it is told to end;
                // its input is closed before the reply, so the next write fails.
                ::close(STDIN_FILENO);
                send({{"id", id}, {"result", statusResult()}});
                pauseForever();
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
