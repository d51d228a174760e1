#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/VelmoraChatGPTSubscription.hpp"
#include "platform/Error.hpp"
#include "support/TestPlatform.hpp"

namespace velmora::testing {

inline const std::string kFakeCodex = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_codex";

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

    std::vector<nlohmann::json> transcript() const {
        std::vector<nlohmann::json> entries;
        std::string text = readFile(codexFolder() + "/fake-transcript.jsonl");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            entries.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return entries;
    }
    // What the program sent, as the fake received it, by method.
    std::vector<nlohmann::json> received(const std::string& method) const {
        std::vector<nlohmann::json> found;
        for (const auto& entry : transcript()) {
            if (entry.contains("received") && entry["received"].is_object() &&
                entry["received"].value("method", "") == method) {
                found.push_back(entry["received"]);
            }
        }
        return found;
    }
    std::vector<nlohmann::json> launches() const {
        std::vector<nlohmann::json> found;
        for (const auto& entry : transcript()) {
            if (entry.contains("launch")) found.push_back(entry["launch"]);
        }
        return found;
    }
    // Every fake Codex launched so far has ended and no private folder is left.
    bool nothingLeft() const {
        for (const auto& launch : launches()) {
            if (::kill(launch["pid"].get<pid_t>(), 0) == 0) return false;
        }
        return std::filesystem::is_empty(temporaryFolder());
    }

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
