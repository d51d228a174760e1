#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "support/FakeTranscript.hpp"
#include "support/TestPlatform.hpp"
#include "support/ErrorMessage.hpp"

namespace velmora::testing {

inline const std::string kFakeCodexTask = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_codex_task";

// The real platform in a temporary HOME with a simulated clock, so the
// polling waits of a task run without real pauses.
struct HandoffPlatform {
    HandoffPlatform() { std::filesystem::create_directories(codexFolder()); }

    std::string codexFolder() const { return t.homePath() + "/.codex"; }
    std::string supportFile(const std::string& name) const {
        return t.homePath() + "/Library/Application Support/Velmora/" + name;
    }

    // The fake app-server's steering (see fake_codex_task.cpp).
    void configure(const nlohmann::json& config) const { writeFile(codexFolder() + "/fake-task.json", config.dump()); }
    nlohmann::json state() const {
        std::string path = codexFolder() + "/fake-task-state.json";
        return fileExists(path) ? nlohmann::json::parse(readFile(path)) : nlohmann::json::object();
    }
    void setState(const nlohmann::json& state) const {
        writeFile(codexFolder() + "/fake-task-state.json", state.dump(2));
    }
    // A thread with these turns, as Codex would keep it.
    void seedThread(const std::string& threadID, const nlohmann::json& turns) const {
        nlohmann::json current = state();
        if (!current.contains("threads")) current = {{"threads", nlohmann::json::object()}, {"counter", 100}};
        current["threads"][threadID] = {{"id", threadID}, {"turns", turns}};
        setState(current);
    }

    std::vector<nlohmann::json> transcript() const {
        return readTranscript(codexFolder() + "/fake-task-transcript.jsonl");
    }
    // The messages of this method the fakes received, in order.
    std::vector<nlohmann::json> received(const std::string& method) const {
        return transcriptReceived(transcript(), "method", method);
    }
    std::vector<nlohmann::json> launches() const { return transcriptLaunches(transcript()); }
    // Every fake app-server launched so far has ended.
    bool nothingLeft() const { return allLaunchesEnded(launches()); }

    TestPlatform t;
    FakeClock clock;
    Platform platform{t.dispatch, clock,        t.processes, t.files, t.applications, t.environment,
                      t.commands, t.http, t.webSockets, t.platform.config};
};

}  // namespace velmora::testing
