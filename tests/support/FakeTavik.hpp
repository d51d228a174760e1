#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/Constants.hpp"
#include "platform/linux/Ed25519CodeSignature.hpp"
#include "support/FakeTranscript.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

inline const std::string kFakeTavik = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_tavik";

inline std::string infoPlist(const std::string& version, const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
           "<key>CFBundleExecutable</key><string>Tavik</string>"
           "</dict></plist>\n";
}

// A Tavik bundle whose executable is the fake worker, signed with `key`
// (nothing signs it when `key` is empty).
inline void makeTavikBundle(const std::string& bundle, const std::string& version, const std::string& privateKey,
                            const std::string& identifier = constants::kTavikBundleIdentifier) {
    writeFile(bundle + "/Contents/Info.plist", infoPlist(version, identifier));
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(kFakeTavik, bundle + "/Contents/MacOS/Tavik",
                               std::filesystem::copy_options::overwrite_existing);
    if (privateKey.empty()) return;
    signTavikBundle(bundle, identifier, privateKey);
}

// The fake worker's scenario and transcript in a HOME.
struct TavikHome {
    explicit TavikHome(std::string home) : home(std::move(home)) {}
    std::string folder() const { return home + "/.fake-tavik"; }
    void scenario(const std::string& name) const { writeFile(folder() + "/scenario", name + "\n"); }
    std::vector<nlohmann::json> entries(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        for (const auto& entry : readTranscript(folder() + "/transcript.jsonl")) {
            if (entry.contains(kind)) found.push_back(entry[kind]);
        }
        return found;
    }
    // Every worker launched so far has ended.
    bool nothingRunning() const { return allLaunchesEnded(entries("launch")); }
    std::string home;
};

}  // namespace velmora::testing
