// A stand-in for "codex app-server --stdio" as the voice handoff drives it:
// threads and turns kept in "fake-task-state.json" in $CODEX_HOME (default
// ~/.codex), so a second process (or a test playing the desktop app) sees and
// changes the same threads. Every launch and every line received is appended
// to "fake-task-transcript.jsonl" there.
//
// "fake-task.json" there, when present, steers it:
//   "errors":  {method: message}   reply with an error whose "message" is the value
//   "results": {method: value}     reply with this "result" instead
//   "replies": {method: object}    reply with this object and the request's "id"
//   "silent":  [method]            never reply
//   "stringIds": [method]          reply with the request's id as a string
//   "die":     {method: text}      write the text to standard error and exit 3
//   "dieOnRead": N                 the same (text "codex crashed") at the Nth "thread/read"
//   "serverRequests": [method]     asked of the client after "initialize"
//   "turn": defaults of each started turn: "readableAfter" (reads before the
//     prompt shows; -1: never), "finishAfter" (reads before it ends; -1:
//     never), "finishWhen" (a file in $CODEX_HOME: it ends at the first read
//     once that exists), "status", "items" (added when it ends), "error"
// A turn listed in the state file with "pending" counters changes on each
// "thread/read" of its thread. "thread/turns/list" (newest first, as Codex
// lists them) reads the thread the same way and is steered by the same
// "thread/read" entries, unless it has entries of its own.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/FakeTool.hpp"

using namespace velmora::fakes;

namespace {

FakeTool tool(toolFolder(".codex", "CODEX_HOME"), "fake-task-transcript.jsonl");
json config = json::object();
int reads = 0;

json loadState() { return readJSONFile(tool.path("fake-task-state.json"), json{{"threads", json::object()}, {"counter", 0}}); }

void saveState(const json& state) {
    std::string temporary = tool.path("fake-task-state.json." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary);
        out << state.dump(2);
    }
    std::rename(temporary.c_str(), tool.path("fake-task-state.json").c_str());
}

void send(const json& message) { sendLine(message); }

[[noreturn]] void die(const std::string& text) {
    std::cerr << text << std::flush;
    std::exit(3);
}

int nextNumber(json& state) {
    int next = state.value("counter", 0) + 1;
    state["counter"] = next;
    return next;
}

// Moves a pending turn on by one read of its thread; false when it has none.
bool advance(json& turn) {
    if (!turn.contains("pending")) return false;
    json& pending = turn["pending"];
    int readable = pending.value("readableAfter", 0);
    if (readable > 0) pending["readableAfter"] = --readable;
    if (readable == 0 && turn.contains("prompt")) {
        turn["items"].insert(turn["items"].begin(),
                             json{{"type", "userMessage"}, {"content", {{{"type", "text"}, {"text", turn["prompt"]}}}}});
        turn.erase("prompt");
        pending["readableAfter"] = -1;
    }
    int finish = pending.value("finishAfter", -1);
    if (finish > 0) pending["finishAfter"] = --finish;
    if (pending.contains("finishWhen") && tool.has(pending.value("finishWhen", ""))) finish = 0;
    if (finish != 0) return true;
    turn["status"] = pending.value("status", "completed");
    for (const auto& item : pending.value("items", json::array())) {
        turn["items"].push_back(item);
        if (item.value("type", "") == "agentMessage") {
            send({{"method", "item/completed"}, {"params", {{"turnId", turn["id"]}, {"item", item}}}});
        }
    }
    if (pending.contains("error")) turn["error"] = pending["error"];
    turn.erase("pending");
    send({{"method", "turn/completed"}, {"params", {{"turn", turn}}}});
    return true;
}

json answer(const std::string& method, const json& params) {
    json state = loadState();
    json& threads = state["threads"];
    std::string threadID = params.value("threadId", "");
    if (method == "initialize") return {{"userAgent", "fake_codex_task/1.0"}};
    if (method == "thread/start") {
        std::string id = "thr_" + std::to_string(nextNumber(state));
        threads[id] = {{"id", id}, {"turns", json::array()}, {"started", params}};
        saveState(state);
        return {{"thread", {{"id", id}}}};
    }
    if (method == "thread/resume") {
        if (!threads.contains(threadID)) throw std::runtime_error("no thread found with id " + threadID);
        threads[threadID]["resumed"] = params;
        saveState(state);
        return {{"thread", {{"id", threadID}}}};
    }
    if (!threads.contains(threadID)) throw std::runtime_error("no thread found with id " + threadID);
    json& thread = threads[threadID];
    if (method == "thread/name/set") {
        thread["name"] = params.value("name", "");
        saveState(state);
        return json::object();
    }
    if (method == "turn/start") {
        std::string id = "turn_" + std::to_string(nextNumber(state));
        json defaults = config.value("turn", json::object());
        json turn{{"id", id}, {"status", "inProgress"}, {"items", json::array()}, {"startedAt", state["counter"]}};
        turn["prompt"] = params["input"][0]["text"];
        turn["pending"] = {{"readableAfter", defaults.value("readableAfter", 0)},
                           {"finishAfter", defaults.value("finishAfter", -1)},
                           {"status", defaults.value("status", "completed")},
                           {"items", defaults.value("items", json::array())}};
        if (defaults.contains("error")) turn["pending"]["error"] = defaults["error"];
        if (defaults.contains("finishWhen")) turn["pending"]["finishWhen"] = defaults["finishWhen"];
        // A prompt that is readable at once shows in the first read.
        if (turn["pending"]["readableAfter"] == 0) turn["pending"]["readableAfter"] = 1;
        thread["turns"].push_back(turn);
        saveState(state);
        return {{"turn", {{"id", id}, {"status", "inProgress"}}}};
    }
    if (method == "thread/read" || method == "thread/turns/list") {
        if (config.contains("dieOnRead") && ++reads >= config["dieOnRead"].get<int>()) die("codex crashed");
        bool changed = false;
        for (auto& turn : thread["turns"]) changed = advance(turn) || changed;
        if (changed) saveState(state);
        json shown = thread["turns"];
        for (auto& turn : shown) {
            turn.erase("pending");
            turn.erase("prompt");
        }
        if (method == "thread/read") return {{"thread", {{"id", threadID}, {"turns", shown}}}};
        json newestFirst = json::array();
        for (auto turn = shown.rbegin(); turn != shown.rend(); ++turn) newestFirst.push_back(*turn);
        return {{"data", newestFirst}, {"nextCursor", nullptr}};
    }
    throw std::runtime_error("unknown method " + method);
}

// The entry of a steering list for `method`: "thread/turns/list" falls back to "thread/read"'s.
bool steered(const json& entries, const std::string& method, std::string& key) {
    key = method;
    if (entries.contains(method)) return true;
    key = "thread/read";
    return method == "thread/turns/list" && entries.contains(key);
}

void handle(const json& message) {
    std::string method = message.value("method", "");
    json id = message["id"];
    json params = message.value("params", json::object());
    std::string key;
    if (steered(config.value("die", json::object()), method, key)) die(config["die"][key].get<std::string>());
    std::string listed = method == "thread/turns/list" ? "thread/read" : "";
    for (const auto& silent : config.value("silent", json::array())) {
        if (silent == method || silent == listed) return;
    }
    for (const auto& named : config.value("stringIds", json::array())) {
        if (named == method || named == listed) return send({{"id", id.dump()}, {"result", json::object()}});
    }
    if (steered(config.value("errors", json::object()), method, key)) {
        return send({{"id", id}, {"error", {{"code", -32000}, {"message", config["errors"][key]}}}});
    }
    if (steered(config.value("replies", json::object()), method, key)) {
        json reply = config["replies"][key];
        reply["id"] = id;
        return send(reply);
    }
    if (steered(config.value("results", json::object()), method, key)) {
        return send({{"id", id}, {"result", config["results"][key]}});
    }
    json result;
    try {
        result = answer(method, params);
    } catch (const std::exception& error) {
        return send({{"id", id}, {"error", {{"code", -32000}, {"message", error.what()}}}});
    }
    send({{"id", id}, {"result", result}});
    if (method == "initialize") {
        int number = 0;
        for (const auto& request : config.value("serverRequests", json::array())) {
            send({{"id", "sr-" + std::to_string(++number)}, {"method", request}, {"params", json::object()}});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    config = readJSONFile(tool.path("fake-task.json"), json::object());
    tool.recordLaunch(argc, argv);

    std::string line;
    while (tool.readLine(line, {{"pid", ::getpid()}})) {
        json message = json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id") && message.contains("method")) handle(message);
    }
    return 0;
}
