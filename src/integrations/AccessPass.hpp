#pragma once

// integrations/: the access pass and Claude Zovovud's router.
// How the folders fit together: docs/architecture.md.

#include <optional>
#include <string>

#include "platform/CommandRunner.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Http.hpp"

namespace velmora {

struct Platform;

// Every access pass begins with this.
inline constexpr const char* kAccessPassPrefix = "vlm_guest_";

// How long each look-up and request may take, in seconds.
struct AccessPassTimeouts {
    double keychain = 8;
    double bootstrapScript = 15;
    double check = 10;
    double issue = 12;
};

// What the access-pass functions work with. Built from the platform bundle,
// or piece by piece where no platform exists (the credential helper mode).
struct AccessPassFacilities {
    Environment& environment;
    CommandRunner& commands;
    FileSystem& files;
    HttpClient& http;
    std::string serviceBaseURL;
    AccessPassTimeouts timeouts{};
    // Known before the look-up that secret-tool cannot reach a Secret
    // Service (no session bus): the first source is skipped instead of run.
    bool secretServiceUnreachable = false;
};

AccessPassFacilities accessPassFacilities(Platform& platform);

// The service's answer to "is this pass still good?".
enum class AccessPassCheck {
    accepted,      // HTTP 200
    refused,       // HTTP 401 or 403: the pass is no longer good
    undetermined,  // no reply, a time-out, or any other status
};

// The pass stored on this computer by the service's tools, if any: the
// Secret Service item (account: the login name, service "Velmora AI CLI"),
// then the bootstrap script's "print-token", then the first line of
// ~/.velmora/credentials. Blocking; never on the main thread.
std::optional<std::string> resolveAccessToken(const AccessPassFacilities& facilities);

// Where `resolveAccessToken` found its pass.
enum class AccessPassSource { secretService, bootstrapScript, credentialsFile };
struct FoundAccessPass {
    std::string pass;
    AccessPassSource source;
};
// `resolveAccessToken`, telling which source answered.
std::optional<FoundAccessPass> findAccessToken(const AccessPassFacilities& facilities);

// Asks the service's usage endpoint about the pass.
AccessPassCheck checkVelmoraAccessToken(const AccessPassFacilities& facilities, const std::string& token);

// Nothing when the service's usage endpoint answered at all (whatever its
// status); otherwise the member-facing sentence that says why it could not be
// reached. Blocking; never on the main thread.
std::optional<std::string> serviceUnreachableReason(const AccessPassFacilities& facilities);

// True only when the usage endpoint answers 200.
bool validVelmoraAccessToken(const AccessPassFacilities& facilities, const std::string& token);

// The pass to use: VELMORA_ROUTER_TEST_TOKEN when set; else the first pass
// found in the sources of `resolveAccessToken`, in their order, that the
// service does not refuse (401 or 403); else a newly issued pass, stored for
// the other tools and found in the credentials file by the next call. A pass
// the service could not judge (no reply, time-out, another status) is used
// and nothing is issued, so a passing outage never replaces the pass the
// member's account is linked to.
std::optional<std::string> resolveOrIssueSharedVelmoraAccessToken(const AccessPassFacilities& facilities);

// Writes the pass and a line break to ~/.velmora/credentials (0600) in a
// 0700 folder, atomically. Throws the file system's Error.
void persistSharedVelmoraAccessToken(const AccessPassFacilities& facilities, const std::string& token);

}  // namespace velmora
