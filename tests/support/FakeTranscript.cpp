#include "support/FakeTranscript.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/TempHome.hpp"

namespace velmora::testing {

std::vector<nlohmann::json> readTranscript(const std::string& path) {
    std::vector<nlohmann::json> entries;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // A read may see a fake's write of its line in part (a write to a
        // file is not atomic for a reader): a line without its end is not there yet.
        if (file.eof()) break;
        if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
}

std::vector<nlohmann::json> transcriptLaunches(const std::vector<nlohmann::json>& entries) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : entries) {
        if (entry.contains("launch")) found.push_back(entry["launch"]);
    }
    return found;
}

std::vector<nlohmann::json> transcriptReceived(const std::vector<nlohmann::json>& entries, const std::string& key,
                                               const std::string& value) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : entries) {
        if (entry.contains("received") && entry["received"].is_object() &&
            entry["received"].value(key, "") == value) {
            found.push_back(entry["received"]);
        }
    }
    return found;
}

bool allLaunchesEnded(const std::vector<nlohmann::json>& launches) {
    for (const auto& launch : launches) {
        if (!testing::processGone(launch["pid"].get<pid_t>())) return false;
    }
    return true;
}

}  // namespace velmora::testing
