#pragma once

#include <optional>
#include <string>

#include "platform/FileSystem.hpp"

namespace velmora {

// The lease file's form.
struct VelmoraHostLeaseRecord {
    std::string owner;
    int pid = 0;
    std::string token;
    std::optional<double> processStartedAt;  // seconds since 1970, with microseconds
    // The holder's start in clock ticks after boot, and that boot's
    // identifier: a start that a step of the wall clock cannot move. Written
    // beside the keys above, which the service's other applications read and
    // which stay as they are; a reader that knows only those ignores these.
    std::optional<unsigned long long> processStartTicks;
    std::optional<std::string> bootId;
};

// The single-host lease shared with the service's other desktop applications:
// whoever creates "remote-host-lease.json" holds it. A lease whose holder died
// is taken over; one whose holder lives never is. Used from the coordinator's
// work only.
class VelmoraHostLease {
public:
    VelmoraHostLease(FileSystem& fileManager, const std::string& homeDirectory);
    ~VelmoraHostLease();
    VelmoraHostLease(const VelmoraHostLease&) = delete;
    VelmoraHostLease& operator=(const VelmoraHostLease&) = delete;

    // True when this object holds the lease afterwards. Never throws.
    bool acquire();
    // Removes the lease file if it still carries this object's token.
    void release();

    bool isHeld() const { return isHeld_; }
    // True when the lease file names a live process other than this object's holder.
    bool isHeldByAnotherLiveProcess() const;
    const std::string& token() const { return token_; }
    const std::string& leaseURL() const { return leaseURL_; }

private:
    std::optional<VelmoraHostLeaseRecord> readRecord() const;
    bool processOwnsLease(const VelmoraHostLeaseRecord& record) const;

    FileSystem& fileManager_;
    std::string leaseURL_;
    std::string owner_ = "bar";
    std::string token_;
    bool isHeld_ = false;
};

}  // namespace velmora
