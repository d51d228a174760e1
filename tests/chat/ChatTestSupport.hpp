#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/VelmoraChatGPTSubscription.hpp"
#include "platform/Error.hpp"
#include "support/FakeTranscript.hpp"
#include "support/TestPlatform.hpp"

namespace velmora::testing {

inline const std::string kFakeCodex = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_codex";
inline const std::string kFakeClaude = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_claude";

// A run identifier of the accepted shape, distinct per `tag`.
inline std::string runIdentifier(char tag) { return std::string(42, 'r') + tag; }

// The real platform in a temporary HOME whose TMPDIR is inside it, and the
// fake Codex with a scenario of the test's choosing.
struct CodexHome {
    explicit CodexHome(TestPlatform& t) : t(t) {
        std::filesystem::create_directories(temporaryFolder());
        t.environment.set("TMPDIR", temporaryFolder());
    }
    std::string temporaryFolder() const { return t.homePath() + "/tmp"; }
    std::string codexFolder() const { return t.homePath() + "/.codex"; }
    void scenario(const std::string& name) const { writeFile(codexFolder() + "/fake-scenario", name + "\n"); }

    std::vector<nlohmann::json> transcript() const { return readTranscript(codexFolder() + "/fake-transcript.jsonl"); }
    // What the program sent, as the fake received it, by method.
    std::vector<nlohmann::json> received(const std::string& method) const {
        return transcriptReceived(transcript(), "method", method);
    }
    std::vector<nlohmann::json> launches() const { return transcriptLaunches(transcript()); }
    // Every fake Codex launched so far has ended and no private folder is left.
    bool nothingLeft() const { return allLaunchesEnded(launches()) && std::filesystem::is_empty(temporaryFolder()); }

    TestPlatform& t;
};

// The real platform in a temporary HOME whose TMPDIR is inside it, and the
// fake Claude Code with a scenario of the test's choosing.
struct ClaudeHome {
    explicit ClaudeHome(TestPlatform& t) : t(t) {
        std::filesystem::create_directories(temporaryFolder());
        std::filesystem::create_directories(folder());
        t.environment.set("TMPDIR", temporaryFolder());
    }
    std::string temporaryFolder() const { return t.homePath() + "/tmp"; }
    std::string folder() const { return t.homePath() + "/.claude"; }
    void scenario(const std::string& name) const { writeFile(folder() + "/fake-scenario", name + "\n"); }

    std::vector<nlohmann::json> transcript() const { return readTranscript(folder() + "/fake-transcript.jsonl"); }
    // What the program sent, as the fake received it, by "type".
    std::vector<nlohmann::json> received(const std::string& type) const {
        return transcriptReceived(transcript(), "type", type);
    }
    std::vector<nlohmann::json> launches() const { return transcriptLaunches(transcript()); }
    // Every fake launched so far has ended and no private folder is left.
    bool nothingLeft() const { return allLaunchesEnded(launches()) && std::filesystem::is_empty(temporaryFolder()); }

    TestPlatform& t;
};

inline std::string errorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.message;
    }
    return "(no error)";
}

}  // namespace velmora::testing
