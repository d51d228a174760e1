#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/AccessPass.hpp"
#include "integrations/ClaudeZovovudState.hpp"
#include "integrations/JSONObjectFile.hpp"
#include "platform/Applications.hpp"
#include "platform/Clock.hpp"
#include "platform/Dispatch.hpp"
#include "platform/Error.hpp"

namespace velmora {

// A switch the router refused or could not make; the message is for the member.
struct RouterError : Error {
    explicit RouterError(std::string message) : Error("ClaudeZovovudRouter", 1, std::move(message)) {}
};

namespace claude_router {
inline constexpr const char* kConfigurationId = "b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de";
inline constexpr const char* kConfigurationFileName = "b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de.json";
inline constexpr const char* kMetaFileName = "_meta.json";
inline constexpr const char* kReceiptFileName = "claude-router-state.json";
inline constexpr const char* kGatewayPath = "/api/inference/claude";
inline constexpr const char* kManagedPreferencesDirectory = "/Library/Managed Preferences";
inline constexpr const char* kManagedPreferencesFileName = "com.anthropic.claudefordesktop.plist";
// Where Claude Zovovud counts as installed under VELMORA_ROUTER_TEST_CLAUDE_INSTALLED=1.
inline constexpr const char* kTestApplicationLocation = "/Applications/Claude.app";
}  // namespace claude_router

// What the router works with. The managed-preferences folder is fixed by the
// composition root (tests pass a temporary one); it is never read from the
// environment, so no variable can bypass an organisation's policy.
struct ClaudeZovovudRouterFacilities {
    AccessPassFacilities accessPass;
    Applications& applications;
    Clock& clock;
    std::string managedPreferencesDirectory = claude_router::kManagedPreferencesDirectory;
};

// Switches Claude Zovovud between the user's own set-up and the service's
// inference gateway by writing a configuration into its configuration
// library, with a receipt that restores the user's configuration on
// switch-off. Keeps no state: every call reads the files and the environment
// afresh. `state`, `turnOn` and `turnOff` block; callers serialise them.
class ClaudeZovovudRouter {
public:
    explicit ClaudeZovovudRouter(ClaudeZovovudRouterFacilities facilities);

    std::optional<std::string> applicationURL() const;
    // notInstalled, managed, on or off.
    ClaudeZovovudState state() const;
    // Throw RouterError, or the file system's Error.
    void turnOn();
    void turnOff();

    // Quits every running Claude Zovovud (forcibly after 4 s when `force`),
    // then reopens it when `reopen`. Runs on `mainQueue` as a chain of 0.2 s
    // timers, so the main loop keeps serving while it waits: called on the
    // main queue it returns at once and calls `done` there at the end; called
    // elsewhere it blocks until the end (at most 60 s; a main loop that ends
    // drops the sequence and ends the wait). A restart may outlive this
    // router and its caller; `mainQueue` and the facilities must outlive it
    // (the platform owns them), and so must what `done` uses.
    void restart(Queue& mainQueue, bool force, bool reopen, std::function<void()> done = {});

    bool managedClaudeInferenceIsPresent() const;
    std::string claudeConfigurationDirectory() const;
    std::string velmoraZovovudSupportDirectory() const;
    std::string gatewayBaseURL() const;
    // The configuration document written on switch-on.
    nlohmann::json configurationDocument(const std::string& credentialHelper) const;

private:
    std::string configurationPath() const;
    std::string metaPath() const;
    std::string receiptPath() const;
    std::string credentialHelperPath() const;
    void writeReceiptIfAbsent(const nlohmann::json& meta);

    ClaudeZovovudRouterFacilities facilities_;
};

}  // namespace velmora
