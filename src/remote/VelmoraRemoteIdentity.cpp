#include "remote/VelmoraRemoteIdentity.hpp"

#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kDeviceIdBytes = 24;

// The whole text is made of [A-Za-z0-9_-] and its length is within bounds.
bool isURLSafeToken(const std::string& text, std::size_t minimum, std::size_t maximum) {
    if (text.size() < minimum || text.size() > maximum) return false;
    for (unsigned char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool isValid(const VelmoraRemoteIdentity& identity) {
    return isURLSafeToken(identity.deviceId, 16, 96) && isURLSafeToken(identity.publicKey, 40, 512);
}

}  // namespace

VelmoraRemoteIdentityStore::VelmoraRemoteIdentityStore(FileSystem& fileManager, const std::string& homeDirectory)
    : fileManager_(fileManager),
      sharedURL_(homeDirectory + "/Library/Application Support/Velmora/remote-device.json"),
      migrationURLs_{homeDirectory + "/Library/Application Support/Velmora Zovovud/velmora-remote-device.json",
                     homeDirectory + "/Library/Application Support/Pallas Zovovud/velmora-remote-device.json"} {}

std::optional<VelmoraRemoteIdentity> VelmoraRemoteIdentityStore::read(const std::string& path) const {
    auto content = fileManager_.readFile(path);
    if (!content) return std::nullopt;
    auto json = untrustedJson(*content);
    if (!json.is_object()) return std::nullopt;
    auto deviceId = json.find("deviceId");
    auto publicKey = json.find("publicKey");
    if (deviceId == json.end() || publicKey == json.end() || !deviceId->is_string() || !publicKey->is_string()) {
        return std::nullopt;
    }
    VelmoraRemoteIdentity identity{deviceId->get<std::string>(), publicKey->get<std::string>()};
    if (!isValid(identity)) return std::nullopt;
    return identity;
}

VelmoraRemoteIdentity VelmoraRemoteIdentityStore::readOrCreate() {
    std::lock_guard lock(mutex_);
    if (auto identity = read(sharedURL_)) return *identity;
    // A damaged file (cut by another tool, or by an older version) is
    // replaced, but its bytes are kept beside it: it may be all that is left
    // of an identity the phone knows.
    if (auto damaged = fileManager_.readFile(sharedURL_); damaged && !fileManager_.isDirectory(sharedURL_)) {
        fileManager_.writeFileAtomically(sharedURL_ + ".bak", *damaged, kFileMode, kFolderMode);
    }
    for (const auto& older : migrationURLs_) {
        if (auto identity = read(older)) {
            write(*identity);
            return *identity;
        }
    }
    VelmoraRemoteIdentity identity{base64URLUnpadded(secureRandomBytes(kDeviceIdBytes)),
                                   base64URLUnpadded(generateP256PublicKey())};
    write(identity);
    return identity;
}

void VelmoraRemoteIdentityStore::write(const VelmoraRemoteIdentity& identity) {
    auto slash = sharedURL_.find_last_of('/');
    fileManager_.createDirectories(sharedURL_.substr(0, slash), kFolderMode);
    std::string bytes = nlohmann::json{{"deviceId", identity.deviceId}, {"publicKey", identity.publicKey}}.dump();
    // Renamed over the old file in one step, synced: another application
    // reading the identity meanwhile never finds it missing and makes a second
    // one, and an identity once handed out survives a power cut.
    fileManager_.writeFileAtomically(sharedURL_, bytes, kFileMode, kFolderMode);
}

}  // namespace velmora
