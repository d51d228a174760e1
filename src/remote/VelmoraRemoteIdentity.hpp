#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.hpp"

namespace velmora {

// This computer's device identity: two unpadded URL-safe Base64 texts.
struct VelmoraRemoteIdentity {
    std::string deviceId;
    std::string publicKey;
    bool operator==(const VelmoraRemoteIdentity&) const = default;
};

// Keeps the identity in "remote-device.json", shared with the service's other
// desktop applications, adopting one from an older location when there is one.
class VelmoraRemoteIdentityStore {
public:
    VelmoraRemoteIdentityStore(FileSystem& fileManager, const std::string& homeDirectory);

    // The stored identity, else a copy of the first valid older one, else a
    // new one; the last two are written first. Throws the file-system Error
    // when writing fails; unreadable or invalid files count as absent.
    // From any thread: callers at the same time get the one identity that
    // the first of them wrote.
    VelmoraRemoteIdentity readOrCreate();

    const std::string& sharedURL() const { return sharedURL_; }
    const std::vector<std::string>& migrationURLs() const { return migrationURLs_; }

private:
    std::optional<VelmoraRemoteIdentity> read(const std::string& path) const;
    void write(const VelmoraRemoteIdentity& identity);

    FileSystem& fileManager_;
    std::string sharedURL_;
    std::vector<std::string> migrationURLs_;
    std::mutex mutex_;
};

}  // namespace velmora
