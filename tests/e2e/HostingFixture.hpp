#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/HostingSupport.hpp"

namespace velmora::testing {

inline const char* kOnline = "remote: online: This computer is connected.";

// The real executable, headless, with HOME `home`, a plain PATH and a UTF-8
// locale, plus `extra`.
inline std::unique_ptr<CollectedProcess> launchHeadless(const std::string& home, const EnvironmentMap& extra = {},
                                                        std::vector<std::string> arguments = {}) {
    EnvironmentMap environment{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    arguments.insert(arguments.begin(), "--headless");
    return std::make_unique<CollectedProcess>(VELMORA_EXECUTABLE, std::move(arguments), std::move(environment));
}

// A member's home and the devservice, and the application hosting this
// computer against them; the runtime writes its pid to ~/pallas.pid. Each
// test adds what its tools need to the environment. The application's
// temporary folder lies in the home: whatever it left there once it has quit
// (the test's processes are ended before TearDown) fails the test.
struct HostingFixture : ::testing::Test {
    void TearDown() override {
        std::string folder = home.path() + "/tmp";
        if (!std::filesystem::exists(folder)) return;
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) left += " " + entry.path().filename().string();
        EXPECT_TRUE(left.empty()) << "left in the temporary folder after the application quit:" << left;
    }
    EnvironmentMap environment(const EnvironmentMap& extra = {}) const {
        EnvironmentMap all{{"HOME", home.path()},
                           {"PATH", "/usr/bin:/bin"},
                           {"LANG", "C.UTF-8"},
                           {"TMPDIR", temporary()},
                           {"VELMORA_SERVICE_URL", service.url},
                           {"FAKE_PALLAS_PID_FILE", home.path() + "/pallas.pid"}};
        for (const auto& [name, value] : extra) all[name] = value;
        return all;
    }
    std::unique_ptr<CollectedProcess> launch(const EnvironmentMap& extra = {}) const {
        return std::make_unique<CollectedProcess>(VELMORA_EXECUTABLE, std::vector<std::string>{"--headless"},
                                                  environment(extra));
    }
    // Launched and online; null (the test failed, with the application's
    // output) when it never came online.
    std::unique_ptr<CollectedProcess> launchOnline(const EnvironmentMap& extra = {}) const {
        auto app = launch(extra);
        if (app->waitForLine(kOnline)) return app;
        ADD_FAILURE() << "never online\n" << app->output() << app->errors();
        return nullptr;
    }
    // A folder for TMPDIR inside the home, created on first use.
    std::string temporary() const {
        std::filesystem::create_directories(home.path() + "/tmp");
        return home.path() + "/tmp";
    }
    pid_t pallasPid() const { return std::stoi(readFile(home.path() + "/pallas.pid")); }

    nlohmann::json request(const std::string& channel, const nlohmann::json& id, const std::string& method,
                           const nlohmann::json& params) {
        return service.request(channel, id, method, params);
    }
    // Asks `method` (with the id "poll") until its result's `field` is no
    // longer `pending`; the last reply (the test fails after a minute).
    nlohmann::json settled(const std::string& channel, const std::string& method, const nlohmann::json& params,
                           const std::string& field, const std::string& pending) {
        nlohmann::json reply;
        bool settledInTime = waitUntil([&] {
            reply = request(channel, "poll", method, params);
            return reply["result"].is_object() && reply["result"].value(field, pending) != pending;
        }, 60);
        EXPECT_TRUE(settledInTime) << reply.dump();
        return reply;
    }

    MemberHome home;
    Devservice service;
};

}  // namespace velmora::testing
