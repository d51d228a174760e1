#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "chat/ChatEngine.hpp"
#include "chat/VelmoraChatGPTSubscription.hpp"
#include "platform/Error.hpp"
#include "support/FakeTranscript.hpp"
#include "support/TestPlatform.hpp"
#include "support/ErrorMessage.hpp"

namespace velmora::testing {

inline const std::string kFakeCodex = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_codex";
inline const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";

// A run identifier of the accepted shape, distinct per `tag`.
inline std::string runIdentifier(char tag) { return std::string(42, 'r') + tag; }

// The real platform in a temporary HOME whose TMPDIR is inside it, and a
// fake tool that reads its scenario from, and writes its transcript to, a
// folder in that HOME.
struct FakeToolHome {
    // `receivedKey` names the member that tells what the program sent.
    FakeToolHome(TestPlatform& t, std::string folderName, std::string receivedKey)
        : t(t), folderName(std::move(folderName)), receivedKey(std::move(receivedKey)) {
        std::filesystem::create_directories(temporaryFolder());
        t.environment.set("TMPDIR", temporaryFolder());
    }
    std::string temporaryFolder() const { return t.homePath() + "/tmp"; }
    std::string folder() const { return t.homePath() + "/" + folderName; }
    void scenario(const std::string& name) const { writeFile(folder() + "/fake-scenario", name + "\n"); }

    std::vector<nlohmann::json> transcript() const { return readTranscript(folder() + "/fake-transcript.jsonl"); }
    // What the program sent, as the fake received it, by method or type.
    std::vector<nlohmann::json> received(const std::string& kind) const {
        return transcriptReceived(transcript(), receivedKey, kind);
    }
    std::vector<nlohmann::json> launches() const { return transcriptLaunches(transcript()); }
    // Every fake launched so far has ended and no private folder is left.
    bool nothingLeft() const { return allLaunchesEnded(launches()) && std::filesystem::is_empty(temporaryFolder()); }

    TestPlatform& t;
    std::string folderName;
    std::string receivedKey;
};

// The fake Codex; what it received goes by "method".
struct CodexHome : FakeToolHome {
    explicit CodexHome(TestPlatform& t) : FakeToolHome(t, ".codex", "method") {}
    std::string codexFolder() const { return folder(); }
};

// The fake Claude Code; what it received goes by "type".
struct ClaudeHome : FakeToolHome {
    explicit ClaudeHome(TestPlatform& t) : FakeToolHome(t, ".claude", "type") {
        std::filesystem::create_directories(folder());
    }
};

// Requests to a chat engine for the run of identifier `runIdentifier(tag)`.
inline nlohmann::json startRun(ChatEngine& engine, char tag, const std::string& prompt = "{\"conversation\":[]}",
                               const std::string& model = "") {
    nlohmann::json params = {{"runId", runIdentifier(tag)}, {"prompt", prompt}};
    if (!model.empty()) params["model"] = model;
    return engine.perform("start", params);
}
inline nlohmann::json readRun(ChatEngine& engine, char tag) {
    return engine.perform("read", {{"runId", runIdentifier(tag)}});
}
inline nlohmann::json cancelRun(ChatEngine& engine, char tag) {
    return engine.perform("cancel", {{"runId", runIdentifier(tag)}});
}
// The run's snapshot once it is no longer "running".
inline nlohmann::json finishedRun(ChatEngine& engine, char tag) {
    nlohmann::json snapshot;
    EXPECT_TRUE(waitUntil([&] {
        snapshot = readRun(engine, tag);
        return snapshot["state"] != "running";
    }, 60));
    return snapshot;
}

}  // namespace velmora::testing
