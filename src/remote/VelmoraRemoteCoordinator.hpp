#pragma once

// remote/: hosting device requests (coordinator, lease, identity, runtime, relay).
// How the folders fit together: docs/architecture.md.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "platform/FolderWatch.hpp"
#include "platform/Platform.hpp"
#include "remote/BarRemoteStatus.hpp"
#include "remote/VelmoraHostLease.hpp"
#include "remote/VelmoraLocalRuntime.hpp"
#include "remote/VelmoraRemoteIdentity.hpp"

namespace velmora {

class VelmoraCodexRemoteControl;
class VelmoraRemoteRelay;

// Decides when this computer hosts device requests and drives the lease, the
// identity, the local runtime and the relay. Keeps the connection status,
// writes it to "bar-remote-status.json", and retries failed starts every 5
// seconds. Its operations and fields belong to the main thread.
class VelmoraRemoteCoordinator : public std::enable_shared_from_this<VelmoraRemoteCoordinator> {
public:
    struct Dependencies {
        // Looks the access pass up (never issues one); blocking, so called
        // on the global queue, never on the main thread.
        std::function<std::optional<std::string>()> resolveAccessToken;
        // Asked off the main thread when no access pass was found: why the
        // service could not be reached, or nothing when it answered. Unset:
        // the service counts as reachable.
        std::function<std::optional<std::string>()> serviceUnreachable;
        // Watches the folders where a missing access pass or runtime would
        // appear, so that "account-required" and "runtime-required" start
        // again by themselves. Unset: only a new start call leaves them.
        FolderWatcher* folderWatcher = nullptr;
        // Makes the dispatcher each new relay answers device requests with.
        std::function<std::shared_ptr<VelmoraCodexRemoteControl>()> makeCodexControl;
        std::string appVersion;
        std::string deviceName;
        // Seconds between failed starts.
        double retryDelay = 5;
        // Seconds a launched runtime has to print its readiness line before
        // it counts as failed: Pallas is ready within seconds, a first start
        // after an installation or on a slow disk within tens of them; a
        // minute tells a slow start from one that will never come.
        double runtimeReadyTimeout = 60;
        // Reconnect jitter of the relays (none: 0 to 3 seconds at random).
        std::function<double()> relayJitter;
    };

    static std::shared_ptr<VelmoraRemoteCoordinator> create(Platform& platform, Dependencies dependencies);
    ~VelmoraRemoteCoordinator();

    void startIfReady();
    // Stops hosting (the status stays as it is). With `waitForRuntime`,
    // returns only after the runtime ended and its record was removed: never
    // on a running main loop (see waitForRuntime).
    void stop(bool waitForRuntime = false);
    // At quit, once the main loop has ended: stops the runtime if it still
    // runs and waits until it ended and its record was removed.
    void waitForRuntime();
    void signOut(std::function<void(const std::optional<Error>&)> completion);
    void accountDidSignIn();
    // The signed-in handling for an account status the pairing API gave
    // (the window asks for it when the page reports a sign-in): a status that
    // is not signed in changes nothing. Main thread.
    void accountStatusDidArrive(const BarRemoteAccountStatus& account);

    // Called on every status change, on the main thread.
    std::function<void(const BarRemoteStatus&)> onStatus;

    const BarRemoteStatus& status() const { return status_; }
    const BarRemoteAccountStatus& accountStatus() const { return accountStatus_; }
    nlohmann::json statusValue() const { return velmora::statusValue(status_); }
    const std::string& statusURL() const { return statusURL_; }
    // From any thread: stores the status on the main thread and writes the status file.
    void update(const BarRemoteStatus& status);

private:
    VelmoraRemoteCoordinator(Platform& platform, Dependencies dependencies);

    void start(const std::string& accessToken);
    void runtimeReady(const std::string& accessToken, const std::string& gatewayURL, int generation);
    void makeRelay(const std::string& accessToken, const std::string& gatewayURL, const VelmoraRemoteIdentity& identity);
    void runtimeExited(const std::string& message, int generation);
    // Ends a start that cannot become a connection: stops the runtime,
    // releases the lease, reports the message and retries, so that the
    // retry's start launches a new runtime.
    void abandonStart(const std::string& message);
    void relayReported(const BarRemoteStatus& status, int relayGeneration);
    void persistStatus(const BarRemoteStatus& status);
    void scheduleRetry();
    void refreshAccountStatus(const std::string& accessToken);
    void stopRelay();
    // Network and sleep events reach the relay while hosting is wanted.
    void watchNetworkEvents();
    void stopWatchingNetworkEvents();
    void networkEventDidArrive(NetworkEvent event);
    // Runs blocking `work` (the access pass look-up, the identity) on the
    // global queue and hands its result to `then` on the main thread while
    // the coordinator lives. `work` holds no reference to the coordinator.
    template <typename Result>
    void offMain(std::function<Result()> work, std::function<void(VelmoraRemoteCoordinator&, Result)> then);
    struct AccessLookUp;
    void accessTokenDidResolve(const AccessLookUp& found);
    // Watches `folders` until the status leaves the one that waits for them.
    void watchFor(std::vector<std::string> folders);
    void stopWatching();
    struct SignOutFindings;
    void signOutWith(const SignOutFindings& found, int stops, std::function<void(const std::optional<Error>&)> completion);

    Platform& platform_;
    Dependencies dependencies_;
    // Shared with the reclaim of a left-over runtime, which runs off the main thread.
    std::shared_ptr<VelmoraLocalRuntime> runtime_;
    VelmoraHostLease lease_;
    // Shared with the work that reads the identity off the main thread.
    std::shared_ptr<VelmoraRemoteIdentityStore> identityStore_;
    std::shared_ptr<VelmoraRemoteRelay> relay_;
    std::shared_ptr<WorkItem> retryWorkItem_;
    bool intentionallyStopped_ = false;
    std::string statusURL_;
    BarRemoteStatus status_ = BarRemoteStatus::checking();
    BarRemoteAccountStatus accountStatus_;
    // Counts runtime starts, so hooks of an earlier runtime change nothing.
    int runtimeGeneration_ = 0;
    // Counts relays made and stopped, so reports of a stopped relay that were
    // already on their way change nothing.
    int relayGeneration_ = 0;
    std::shared_ptr<WorkItem> readinessWorkItem_;
    std::unique_ptr<FolderWatch> watch_;
    std::vector<std::string> watchedFolders_;
    // Gathers a burst of folder changes into one start.
    std::shared_ptr<WorkItem> watchWorkItem_;
    std::optional<std::chrono::steady_clock::time_point> lastWatchStart_;
    // Seconds a burst of folder changes settles, and the least time between two starts they ask for.
    static constexpr double kWatchSettleDelay = 0.25;
    static constexpr double kWatchStartSpacing = 2;
    // Count the access pass look-ups of `startIfReady` and of
    // `accountDidSignIn`, so that only the latest answer of each acts; `stop`
    // counts too, so that no answer asked for before it acts.
    int startLookUp_ = 0;
    int signInLookUp_ = 0;
    // Counts `stop` calls: a sign-out asked for before a stop does not go on after it.
    int stops_ = 0;
    std::optional<std::uint64_t> networkSubscription_;
};

}  // namespace velmora
