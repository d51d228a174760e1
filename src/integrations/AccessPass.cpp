#include "integrations/AccessPass.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Platform.hpp"
#include "platform/Text.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

// Neither reply carries more than a pass and a few fields; anything longer
// is a misbehaving service, not a pass.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

bool hasPassPrefix(const std::string& text) { return text.starts_with(kAccessPassPrefix); }

std::optional<std::string> hit(const ShellResult& result) {
    if (result.exitCode == 0 && hasPassPrefix(result.output)) return result.output;
    return std::nullopt;
}

// secret-tool is a system program: it runs without the login shell, whose
// start and profile cost more than the look-up itself (the credential
// helper looks the pass up every few minutes).
std::optional<std::string> keychainPass(const AccessPassFacilities& facilities) {
    if (facilities.secretServiceUnreachable) return std::nullopt;
    std::string account = trimmed(facilities.environment.userName());
    return hit(facilities.commands.runProgram("secret-tool", {"lookup", "account", account, "service", "Velmora AI CLI"},
                                              facilities.timeouts.keychain));
}

// "node" is wherever the member's login shell finds it (nvm, npm prefixes):
// the script runs through that shell.
std::optional<std::string> bootstrapScriptPass(const AccessPassFacilities& facilities) {
    std::string script = facilities.environment.homeDirectory() + "/.velmora-codex/bootstrap.mjs";
    if (!facilities.files.exists(script)) return std::nullopt;
    return hit(facilities.commands.runShell("node " + shellQuoted(script) + " print-token",
                                            facilities.timeouts.bootstrapScript));
}

std::string credentialsPath(const AccessPassFacilities& facilities) {
    return facilities.environment.homeDirectory() + "/.velmora/credentials";
}

// The text up to the first line break of any kind.
std::string firstLine(const std::string& text) {
    std::size_t end = text.find_first_of("\n\r\v\f");
    for (const char* separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        end = std::min(end, text.find(separator));
    }
    return text.substr(0, end);
}

std::optional<std::string> credentialsFilePass(const AccessPassFacilities& facilities) {
    auto content = facilities.files.readFile(credentialsPath(facilities));
    if (!content || !isValidUTF8(*content)) return std::nullopt;
    std::string pass = trimmed(firstLine(*content));
    if (hasPassPrefix(pass)) return pass;
    return std::nullopt;
}

std::optional<std::string> issuedPass(const HttpResponse& response) {
    if (!response.transportError.empty() || response.status <= 0 || response.status >= 300) return std::nullopt;
    if (response.body.empty()) return std::nullopt;
    auto reply = untrustedJson(response.body);
    if (!reply.is_object()) return std::nullopt;
    std::optional<std::string> pass;
    if (auto it = reply.find("access_token"); it != reply.end() && it->is_string()) {
        pass = it->get<std::string>();
    } else if (auto token = reply.find("token"); token != reply.end() && token->is_string()) {
        pass = token->get<std::string>();
    }
    if (pass && hasPassPrefix(*pass)) return pass;
    return std::nullopt;
}

std::optional<std::string> issueVelmoraAccessToken(const AccessPassFacilities& facilities) {
    HttpRequest request;
    request.method = "POST";
    request.url = facilities.serviceBaseURL + "/api/cli/v1/responses";
    request.headers["Content-Type"] = "application/json";
    request.body = "{}";
    request.timeoutSeconds = facilities.timeouts.issue;
    request.maxResponseBytes = kMaxReplyBytes;
    return issuedPass(facilities.http.send(request));
}

}  // namespace

AccessPassFacilities accessPassFacilities(Platform& platform) {
    return {platform.environment, platform.commands, platform.files, platform.http, platform.config.serviceBaseURL};
}

std::optional<std::string> resolveAccessToken(const AccessPassFacilities& facilities) {
    auto found = findAccessToken(facilities);
    if (!found) return std::nullopt;
    return std::move(found->pass);
}

std::optional<FoundAccessPass> findAccessToken(const AccessPassFacilities& facilities) {
    if (auto pass = keychainPass(facilities)) return FoundAccessPass{*pass, AccessPassSource::secretService};
    if (auto pass = bootstrapScriptPass(facilities)) return FoundAccessPass{*pass, AccessPassSource::bootstrapScript};
    if (auto pass = credentialsFilePass(facilities)) return FoundAccessPass{*pass, AccessPassSource::credentialsFile};
    return std::nullopt;
}

AccessPassCheck checkVelmoraAccessToken(const AccessPassFacilities& facilities, const std::string& token) {
    if (!hasPassPrefix(token)) return AccessPassCheck::refused;
    HttpRequest request;
    request.method = "GET";
    request.url = facilities.serviceBaseURL + "/api/cli/v1/usage";
    request.headers["Authorization"] = "Bearer " + token;
    request.timeoutSeconds = facilities.timeouts.check;
    request.maxResponseBytes = kMaxReplyBytes;
    HttpResponse response = facilities.http.send(request);
    if (!response.transportError.empty()) return AccessPassCheck::undetermined;
    if (response.status == 200) return AccessPassCheck::accepted;
    if (response.status == 401 || response.status == 403) return AccessPassCheck::refused;
    return AccessPassCheck::undetermined;
}

std::optional<std::string> serviceUnreachableReason(const AccessPassFacilities& facilities) {
    HttpRequest request;
    request.method = "GET";
    request.url = facilities.serviceBaseURL + "/api/cli/v1/usage";
    request.timeoutSeconds = facilities.timeouts.check;
    request.maxResponseBytes = kMaxReplyBytes;
    HttpResponse response = facilities.http.send(request);
    // Any answer at all, a refusal included, means the service was there.
    if (response.status != 0) return std::nullopt;
    std::string reason = response.timedOut ? "it did not answer in time" : response.transportError;
    if (reason.empty()) reason = "no answer";
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n')) reason.pop_back();
    return "The Velmora service could not be reached (" + reason + ").";
}

bool validVelmoraAccessToken(const AccessPassFacilities& facilities, const std::string& token) {
    return checkVelmoraAccessToken(facilities, token) == AccessPassCheck::accepted;
}

std::optional<std::string> resolveOrIssueSharedVelmoraAccessToken(const AccessPassFacilities& facilities) {
    if (auto testToken = facilities.environment.get("VELMORA_ROUTER_TEST_TOKEN")) return testToken;
    // A refused pass does not end the look-up: the sources after it may hold
    // a good one, among them the pass this function issued and stored last
    // time. Issuing again whenever the first source holds a refused pass
    // would replace the stored pass on every call.
    using Source = std::optional<std::string> (*)(const AccessPassFacilities&);
    const Source sources[] = {keychainPass, bootstrapScriptPass, credentialsFilePass};
    std::vector<std::string> refused;
    for (const auto& source : sources) {
        auto found = source(facilities);
        if (!found || std::find(refused.begin(), refused.end(), *found) != refused.end()) continue;
        if (checkVelmoraAccessToken(facilities, *found) != AccessPassCheck::refused) return found;
        refused.push_back(*found);
    }
    auto pass = issueVelmoraAccessToken(facilities);
    if (!pass) return std::nullopt;
    try {
        persistSharedVelmoraAccessToken(facilities, *pass);
    } catch (const std::exception&) {
        // The pass still serves this call; the next call issues again.
    }
    return pass;
}

void persistSharedVelmoraAccessToken(const AccessPassFacilities& facilities, const std::string& token) {
    std::string folder = facilities.environment.homeDirectory() + "/.velmora";
    facilities.files.createDirectories(folder, 0700);
    std::string path = folder + "/credentials";
    facilities.files.writeFileAtomically(path, token + "\n", 0600, 0700);
    facilities.files.setPermissions(folder, 0700);
    facilities.files.setPermissions(path, 0600);
}

}  // namespace velmora
