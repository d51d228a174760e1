#include "integrations/ClaudeZovovudRouter.hpp"

#include <cerrno>
#include <cstring>

#include "platform/InstallLayout.hpp"
#include "platform/Base64.hpp"
#include "platform/Constants.hpp"
#include "platform/PropertyList.hpp"
#include "platform/Time.hpp"

namespace velmora {
namespace {

using namespace claude_router;

constexpr const char* kManagedMessage =
    "Claude Zovovud is managed by your organisation, so its local provider cannot be changed here.";

// A directory override counts when it names a path.
std::optional<std::string> directoryOverride(const Environment& environment, const char* name) {
    auto value = environment.get(name);
    if (value && !value->empty()) return value;
    return std::nullopt;
}

bool isText(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool textEquals(const nlohmann::json& object, const char* key, const std::string& expected) {
    return isText(object, key) && object.at(key).get<std::string>() == expected;
}

// The meta document's "entries" when it is a list of objects; otherwise none.
nlohmann::json entryObjects(const nlohmann::json& meta) {
    auto it = meta.find("entries");
    if (it == meta.end() || !it->is_array()) return nlohmann::json::array();
    for (const auto& entry : *it) {
        if (!entry.is_object()) return nlohmann::json::array();
    }
    return *it;
}

nlohmann::json withoutRouterEntry(const nlohmann::json& entries) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& entry : entries) {
        if (!textEquals(entry, "id", kConfigurationId)) kept.push_back(entry);
    }
    return kept;
}

// The receipt of the first switch-on, as far as it decodes.
struct ClaudeRouterReceipt {
    bool metaExisted = false;
    std::optional<std::string> previousAppliedId;
    std::optional<std::string> previousConfigBase64;
};

std::optional<ClaudeRouterReceipt> decodeReceipt(const FileSystem& files, const std::string& path) {
    auto object = readJSONObject(files, path);
    if (!object) return std::nullopt;
    const auto& o = *object;
    auto version = o.find("version");
    auto metaExisted = o.find("metaExisted");
    if (version == o.end() || !version->is_number_integer()) return std::nullopt;
    if (!isText(o, "configId") || !isText(o, "createdAt")) return std::nullopt;
    if (metaExisted == o.end() || !metaExisted->is_boolean()) return std::nullopt;
    ClaudeRouterReceipt receipt;
    receipt.metaExisted = metaExisted->get<bool>();
    auto optionalText = [&](const char* key, std::optional<std::string>& into) {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!optionalText("previousAppliedId", receipt.previousAppliedId)) return std::nullopt;
    if (!optionalText("previousConfigBase64", receipt.previousConfigBase64)) return std::nullopt;
    return receipt;
}

void keepDamagedMeta(FileSystem& files, const std::string& path) {
    // The list is Claude Zovovud's and the member's: one that cannot be read
    // as a JSON object is started afresh, but never without keeping its bytes
    // ("_meta.json.bak" beside it), and never when the bytes cannot be read.
    if (!files.exists(path)) return;
    std::optional<std::string> bytes;
    if (!files.isDirectory(path)) bytes = files.readFile(path);
    if (!bytes) {
        throw RouterError("Claude Zovovud's list of configurations “" + path +
                          "” could not be read. It was left as it is; check that it is a file you can read.");
    }
    writeOwnerOnlyFile(files, path + ".bak", *bytes);
}

// A file switching off must remove: one left behind is reported, never
// passed over as switched off.
void removeOrThrow(FileSystem& files, const std::string& path) {
    if (files.removeFile(path)) return;
    int error = errno;
    throw Error("VelmoraFileSystem", error, "Could not remove “" + path + "”: " + std::strerror(error) + ".");
}

}  // namespace

ClaudeZovovudRouter::ClaudeZovovudRouter(ClaudeZovovudRouterFacilities facilities)
    : facilities_(std::move(facilities)) {}

std::optional<std::string> ClaudeZovovudRouter::applicationURL() const {
    if (facilities_.accessPass.environment.get("VELMORA_ROUTER_TEST_CLAUDE_INSTALLED") == "1") {
        return std::string(kTestApplicationLocation);
    }
    return facilities_.applications.applicationLocation(constants::kClaudeBundleIdentifier);
}

std::string ClaudeZovovudRouter::claudeConfigurationDirectory() const {
    const Environment& environment = facilities_.accessPass.environment;
    if (auto path = directoryOverride(environment, "VELMORA_ROUTER_TEST_CONFIG_LIBRARY")) return *path;
    return environment.homeDirectory() + "/Library/Application Support/Claude-3p/configLibrary";
}

std::string ClaudeZovovudRouter::velmoraZovovudSupportDirectory() const {
    const Environment& environment = facilities_.accessPass.environment;
    if (auto path = directoryOverride(environment, "VELMORA_ROUTER_TEST_SUPPORT")) return *path;
    return environment.homeDirectory() + "/Library/Application Support/Velmora Zovovud";
}

std::string ClaudeZovovudRouter::configurationPath() const {
    return claudeConfigurationDirectory() + "/" + kConfigurationFileName;
}
std::string ClaudeZovovudRouter::metaPath() const { return claudeConfigurationDirectory() + "/" + kMetaFileName; }
std::string ClaudeZovovudRouter::receiptPath() const {
    return velmoraZovovudSupportDirectory() + "/" + kReceiptFileName;
}

std::string ClaudeZovovudRouter::gatewayBaseURL() const {
    return facilities_.accessPass.serviceBaseURL + kGatewayPath;
}

bool ClaudeZovovudRouter::managedClaudeInferenceIsPresent() const {
    const std::string& folder = facilities_.managedPreferencesDirectory;
    std::string userName = facilities_.accessPass.environment.userName();
    for (const std::string& path : {folder + "/" + userName + "/" + kManagedPreferencesFileName,
                                    folder + "/" + kManagedPreferencesFileName}) {
        auto preferences = readPropertyListDictionary(path);
        if (!preferences) continue;
        auto provider = preferences->find("inferenceProvider");
        if (provider != preferences->end() && provider->is_string() && !provider->get<std::string>().empty()) {
            return true;
        }
    }
    return false;
}

ClaudeZovovudState ClaudeZovovudRouter::state() const {
    if (!applicationURL()) return ClaudeZovovudState::notInstalled();
    if (managedClaudeInferenceIsPresent()) return ClaudeZovovudState::managed();
    FileSystem& files = facilities_.accessPass.files;
    auto meta = readJSONObject(files, metaPath());
    if (!meta || !textEquals(*meta, "appliedId", kConfigurationId)) return ClaudeZovovudState::off();
    auto configuration = readJSONObject(files, configurationPath());
    if (configuration && textEquals(*configuration, "inferenceProvider", "gateway") &&
        textEquals(*configuration, "inferenceGatewayBaseUrl", gatewayBaseURL())) {
        return ClaudeZovovudState::on();
    }
    return ClaudeZovovudState::off();
}

nlohmann::json ClaudeZovovudRouter::configurationDocument(const std::string& credentialHelper) const {
    return {
        {"disableDeploymentModeChooser", true},
        {"inferenceCredentialHelper", credentialHelper},
        {"inferenceCredentialHelperSilentRefreshEnabled", true},
        {"inferenceCredentialHelperTimeoutSec", 20},
        {"inferenceCredentialHelperTtlSec", 300},
        {"inferenceCredentialKind", "helper-script"},
        {"inferenceCustomHeaders", {{"X-Velmora-Harness", "claude-desktop"}}},
        {"inferenceGatewayAuthScheme", "bearer"},
        {"inferenceGatewayBaseUrl", gatewayBaseURL()},
        {"inferenceProvider", "gateway"},
        {"modelDiscoveryEnabled", true},
    };
}

std::string ClaudeZovovudRouter::credentialHelperPath() const {
    const Environment& environment = facilities_.accessPass.environment;
    auto path = directoryOverride(environment, "VELMORA_ROUTER_TEST_EXECUTABLE");
    // The path the program is installed under, never the file of one version
    // (which an update leaves behind): Claude Zovovud runs it long after.
    if (!path) {
        std::string running = environment.executablePath();
        path = running.empty() ? running : installedExecutablePath(running, environment.homeDirectory());
    }
    if (path->empty()) throw RouterError("Velmora Zovovud could not locate its credential helper.");
    return *path;
}

void ClaudeZovovudRouter::writeReceiptIfAbsent(const nlohmann::json& meta) {
    FileSystem& files = facilities_.accessPass.files;
    std::string path = receiptPath();
    if (files.exists(path)) return;
    nlohmann::ordered_json receipt;
    receipt["version"] = 1;
    receipt["configId"] = kConfigurationId;
    receipt["metaExisted"] = files.exists(metaPath());
    if (isText(meta, "appliedId")) receipt["previousAppliedId"] = meta.at("appliedId").get<std::string>();
    if (auto previous = files.readFile(configurationPath())) receipt["previousConfigBase64"] = base64Encode(*previous);
    receipt["createdAt"] = iso8601(facilities_.clock.now());
    std::string text;
    try {
        text = receipt.dump();
    } catch (const nlohmann::json::exception&) {
        throw Error("VelmoraJSONFile", 1, "The switch receipt could not be saved because it holds text that is not valid UTF-8.");
    }
    writeOwnerOnlyFile(files, path, text);
}

void ClaudeZovovudRouter::turnOn() {
    if (!applicationURL()) throw RouterError("Claude Zovovud is not installed.");
    if (managedClaudeInferenceIsPresent()) throw RouterError(kManagedMessage);
    if (!resolveOrIssueSharedVelmoraAccessToken(facilities_.accessPass)) {
        throw RouterError("Velmora could not connect this computer to an account.");
    }
    std::string helper = credentialHelperPath();
    FileSystem& files = facilities_.accessPass.files;
    files.createDirectories(claudeConfigurationDirectory(), 0700);

    auto loaded = readJSONObject(files, metaPath());
    if (!loaded) keepDamagedMeta(files, metaPath());
    nlohmann::json meta = loaded ? *loaded : nlohmann::json{{"appliedId", ""}, {"entries", nlohmann::json::array()}};
    nlohmann::json applied = meta;
    nlohmann::json entries = withoutRouterEntry(entryObjects(meta));
    entries.push_back({{"id", kConfigurationId}, {"name", "Velmora"}});
    applied["entries"] = std::move(entries);
    applied["appliedId"] = kConfigurationId;
    // Both documents are serialised before anything is written, so a meta
    // document that cannot be written back leaves every file as it was.
    std::string configurationText = serializedJSONObject(configurationDocument(helper));
    std::string metaText = serializedJSONObject(applied);

    bool receiptExisted = files.exists(receiptPath());
    auto previousConfiguration = files.readFile(configurationPath());
    writeReceiptIfAbsent(meta);
    try {
        writeOwnerOnlyFile(files, configurationPath(), configurationText);
        writeOwnerOnlyFile(files, metaPath(), metaText);
    } catch (...) {
        // A switch that failed is not in effect: what this call wrote before
        // the list is taken back as far as the disk allows. A receipt of an
        // earlier switch stays, and so does anything once the list is switched.
        try {
            if (!receiptExisted && state() != ClaudeZovovudState::on()) {
                if (files.readFile(configurationPath()) != previousConfiguration) {
                    if (previousConfiguration) {
                        writeOwnerOnlyFile(files, configurationPath(), *previousConfiguration);
                    } else {
                        files.removeFile(configurationPath());
                    }
                }
                files.removeFile(receiptPath());
            }
        } catch (...) {
            // The receipt left behind still restores the member's files.
        }
        throw;
    }
}

void ClaudeZovovudRouter::turnOff() {
    if (managedClaudeInferenceIsPresent()) throw RouterError(kManagedMessage);
    FileSystem& files = facilities_.accessPass.files;
    auto receipt = decodeReceipt(files, receiptPath());

    if (auto meta = readJSONObject(files, metaPath())) {
        nlohmann::json remaining = withoutRouterEntry(entryObjects(*meta));
        std::string appliedId;
        auto named = [&](const std::string& id) {
            for (const auto& entry : remaining) {
                if (textEquals(entry, "id", id)) return true;
            }
            return false;
        };
        if (receipt && receipt->previousAppliedId && named(*receipt->previousAppliedId)) {
            appliedId = *receipt->previousAppliedId;
        } else if (!remaining.empty() && isText(remaining.front(), "id")) {
            appliedId = remaining.front().at("id").get<std::string>();
        }
        bool empty = remaining.empty();
        (*meta)["entries"] = std::move(remaining);
        (*meta)["appliedId"] = appliedId;
        if (receipt && !receipt->metaExisted && empty) {
            removeOrThrow(files, metaPath());
        } else {
            writeJSONObject(files, *meta, metaPath());
        }
    }

    std::optional<std::string> previous;
    if (receipt && receipt->previousConfigBase64) previous = base64Decode(*receipt->previousConfigBase64);
    if (previous) {
        writeOwnerOnlyFile(files, configurationPath(), *previous);
    } else {
        removeOrThrow(files, configurationPath());
    }
    // Last: a switch-off that stopped half-way is finished by the next one.
    removeOrThrow(files, receiptPath());
}

}  // namespace velmora
