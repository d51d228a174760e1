#include "remote/VelmoraRemoteCoordinator.hpp"

#include <algorithm>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "platform/Error.hpp"
#include "remote/VelmoraRemotePairingAPI.hpp"
#include "remote/VelmoraRemoteRelay.hpp"

namespace velmora {

std::shared_ptr<VelmoraRemoteCoordinator> VelmoraRemoteCoordinator::create(Platform& platform, Dependencies dependencies) {
    return std::shared_ptr<VelmoraRemoteCoordinator>(new VelmoraRemoteCoordinator(platform, std::move(dependencies)));
}

VelmoraRemoteCoordinator::VelmoraRemoteCoordinator(Platform& platform, Dependencies dependencies)
    : platform_(platform),
      dependencies_(std::move(dependencies)),
      runtime_(std::make_shared<VelmoraLocalRuntime>(platform)),
      lease_(platform.files, platform.environment.homeDirectory()),
      identityStore_(std::make_shared<VelmoraRemoteIdentityStore>(platform.files, platform.environment.homeDirectory())),
      statusURL_(platform.environment.homeDirectory() + "/Library/Application Support/Velmora/bar-remote-status.json") {}

VelmoraRemoteCoordinator::~VelmoraRemoteCoordinator() {
    stopWatching();
    stopWatchingNetworkEvents();
    if (retryWorkItem_) retryWorkItem_->cancel();
    if (readinessWorkItem_) readinessWorkItem_->cancel();
    stopRelay();
}

template <typename Result>
void VelmoraRemoteCoordinator::offMain(std::function<Result()> work,
                                       std::function<void(VelmoraRemoteCoordinator&, Result)> then) {
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    Queue& main = platform_.dispatch.main();
    platform_.dispatch.global().async([weak, &main, work = std::move(work), then = std::move(then)] {
        auto result = std::make_shared<Result>();
        try {
            *result = work();
        } catch (const std::exception&) {
            // A look-up that failed found nothing.
        }
        main.async([weak, result, then] {
            if (auto self = weak.lock()) then(*self, std::move(*result));
        });
    });
}

void VelmoraRemoteCoordinator::update(const BarRemoteStatus& status) {
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    auto apply = [weak, status] {
        auto self = weak.lock();
        if (!self) return;
        self->status_ = status;
        self->persistStatus(status);
        if (self->onStatus) self->onStatus(status);
    };
    if (platform_.dispatch.main().isCurrent()) {
        apply();
    } else {
        platform_.dispatch.main().async(apply);
    }
}

void VelmoraRemoteCoordinator::persistStatus(const BarRemoteStatus& status) {
    try {
        // Rewritten on every change of status, and stale after a power cut
        // anyway: not worth waiting for the disk.
        platform_.files.writeFileAtomically(statusURL_, remoteStatusDocument(status, platform_.clock.now()), 0600, 0700,
                                            WriteDurability::survivesCrash);
    } catch (const Error&) {
        // The status file is for other applications to read; it never stops hosting.
    }
}

struct VelmoraRemoteCoordinator::AccessLookUp {
    std::optional<std::string> accessToken;
    // Why the service could not be reached, when no pass was found.
    std::optional<std::string> unreachable;
    // Why a left-over runtime could not be reclaimed.
    std::optional<std::string> reclaimFailure;
};

void VelmoraRemoteCoordinator::startIfReady() {
    intentionallyStopped_ = false;
    watchNetworkEvents();
    if (status_.isActive()) return;
    // A runtime recorded by a copy of this program that still holds the
    // lease is that copy's, not a leftover: only the lease holder may
    // reclaim it. The reclaim waits up to 3 seconds for a runtime to end:
    // with the look-up, off the main thread.
    // Held weakly: a coordinator gone meanwhile reclaims nothing.
    std::weak_ptr<VelmoraLocalRuntime> reclaim;
    if (!runtime_->hasProcess() && !lease_.isHeldByAnotherLiveProcess()) reclaim = runtime_;
    int lookUp = ++startLookUp_;
    auto resolve = dependencies_.resolveAccessToken;
    auto unreachable = dependencies_.serviceUnreachable;
    offMain<AccessLookUp>(
        [resolve, unreachable, reclaim] {
            AccessLookUp found;
            if (auto runtime = reclaim.lock()) {
                try {
                    runtime->reclaimStaleRuntime();
                } catch (const Error& error) {
                    found.reclaimFailure = error.message;
                    return found;
                }
            }
            found.accessToken = resolve ? resolve() : std::nullopt;
            if (!found.accessToken && unreachable) found.unreachable = unreachable();
            return found;
        },
        [lookUp](VelmoraRemoteCoordinator& self, AccessLookUp found) {
            if (lookUp == self.startLookUp_) self.accessTokenDidResolve(found);
        });
}

void VelmoraRemoteCoordinator::accessTokenDidResolve(const AccessLookUp& found) {
    if (status_.isActive()) return;
    if (found.reclaimFailure) {
        // A runtime still shutting down is gone a moment later.
        update(BarRemoteStatus::offline(*found.reclaimFailure));
        scheduleRetry();
        return;
    }
    const std::string home = platform_.environment.homeDirectory();
    if (!found.accessToken) {
        if (found.unreachable) {
            // No pass may only mean that none could be had yet: say what failed, and try again.
            stopWatching();
            update(BarRemoteStatus::offline(*found.unreachable));
            scheduleRetry();
            return;
        }
        update(BarRemoteStatus::accountRequired());
        // The credentials file and the bootstrap script; the Secret Service
        // item is found by the start that the member's sign-in asks for.
        watchFor({home + "/.velmora", home + "/.velmora-codex"});
        return;
    }
    refreshAccountStatus(*found.accessToken);
    if (!runtime_->executablePath()) {
        update(BarRemoteStatus::runtimeRequired());
        watchFor(VelmoraLocalRuntime::executableFolders(home));
        return;
    }
    stopWatching();
    start(*found.accessToken);
}

void VelmoraRemoteCoordinator::watchFor(std::vector<std::string> folders) {
    if (!dependencies_.folderWatcher) return;
    if (watch_ && watchedFolders_ == folders) return;
    stopWatching();
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    Queue& main = platform_.dispatch.main();
    auto changed = [weak, &main] {
        main.async([weak] {
            auto self = weak.lock();
            if (!self || !self->watch_) return;
            // One start per burst, and one every few seconds at most: each
            // asks the Secret Service or the service again.
            if (self->watchWorkItem_ && !self->watchWorkItem_->isCancelled()) return;
            double delay = kWatchSettleDelay;
            if (self->lastWatchStart_) {
                auto since = self->platform_.clock.monotonicNow() - *self->lastWatchStart_;
                delay = std::max(delay, kWatchStartSpacing - std::chrono::duration<double>(since).count());
            }
            self->watchWorkItem_ = self->platform_.dispatch.main().asyncAfter(delay, [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->watchWorkItem_.reset();
                if (!self->watch_ || self->intentionallyStopped_) return;
                if (self->status_ == BarRemoteStatus::accountRequired() ||
                    self->status_ == BarRemoteStatus::runtimeRequired()) {
                    self->lastWatchStart_ = self->platform_.clock.monotonicNow();
                    self->startIfReady();
                }
            });
        });
    };
    try {
        watch_ = dependencies_.folderWatcher->watch(folders, changed);
        watchedFolders_ = std::move(folders);
    } catch (const Error&) {
        // Without a watch the status waits for the next start call, as it would anyway.
    }
}

void VelmoraRemoteCoordinator::stopWatching() {
    if (watchWorkItem_) watchWorkItem_->cancel();
    watchWorkItem_.reset();
    watch_.reset();
    watchedFolders_.clear();
}

void VelmoraRemoteCoordinator::start(const std::string& accessToken) {
    if (status_.isActive()) return;
    if (retryWorkItem_) retryWorkItem_->cancel();
    retryWorkItem_.reset();
    if (!lease_.acquire()) {
        update(BarRemoteStatus::hostedElsewhere());
        scheduleRetry();
        return;
    }
    update(BarRemoteStatus::starting());
    int generation = ++runtimeGeneration_;
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    bool launched = false;
    try {
        launched = runtime_->start(
            accessToken,
            [weak, accessToken, generation](const std::string& gatewayURL) {
                if (auto self = weak.lock()) self->runtimeReady(accessToken, gatewayURL, generation);
            },
            [weak, generation](const std::string& message) {
                auto self = weak.lock();
                if (!self) return;
                self->platform_.dispatch.main().async([weak, message, generation] {
                    if (auto self = weak.lock()) self->runtimeExited(message, generation);
                });
            });
    } catch (const Error& error) {
        // The generation stays counted: whatever the failed start's process
        // still reports belongs to no runtime of ours.
        lease_.release();
        update(BarRemoteStatus::offline(error.message));
        scheduleRetry();
        return;
    }
    if (!launched) {
        // The running runtime keeps its hooks, and they keep counting.
        --runtimeGeneration_;
        return;
    }
    if (readinessWorkItem_) readinessWorkItem_->cancel();
    readinessWorkItem_ = platform_.dispatch.main().asyncAfter(dependencies_.runtimeReadyTimeout, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->intentionallyStopped_ || generation != self->runtimeGeneration_) return;
        self->abandonStart("The local Velmora host did not start in time.");
    });
}

// On the runtime's queue: the identity is read there; the relay is made and
// stored on the main thread, where every other relay change happens.
void VelmoraRemoteCoordinator::runtimeReady(const std::string& accessToken, const std::string& gatewayURL, int generation) {
    std::optional<VelmoraRemoteIdentity> identity;
    std::string failure;
    try {
        identity = identityStore_->readOrCreate();
    } catch (const Error& error) {
        failure = error.message;
    }
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    platform_.dispatch.main().async([weak, accessToken, gatewayURL, generation, identity, failure] {
        auto self = weak.lock();
        if (!self || self->intentionallyStopped_ || generation != self->runtimeGeneration_) return;
        if (self->readinessWorkItem_) self->readinessWorkItem_->cancel();
        self->readinessWorkItem_.reset();
        if (!identity) return self->abandonStart(failure);
        self->makeRelay(accessToken, gatewayURL, *identity);
    });
}

void VelmoraRemoteCoordinator::makeRelay(const std::string& accessToken, const std::string& gatewayURL,
                                         const VelmoraRemoteIdentity& identity) {
    stopRelay();
    int relayGeneration = ++relayGeneration_;
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    VelmoraRemoteRelay::Settings settings;
    settings.accessToken = accessToken;
    settings.apiBaseURL = platform_.config.serviceBaseURL + "/api";
    settings.appVersion = dependencies_.appVersion;
    settings.deviceName = dependencies_.deviceName;
    settings.identity = identity;
    settings.localGatewayURL = gatewayURL;
    settings.jitter = dependencies_.relayJitter;
    settings.onStatus = [weak, relayGeneration](const BarRemoteStatus& status) {
        if (auto self = weak.lock()) self->relayReported(status, relayGeneration);
    };
    auto control = dependencies_.makeCodexControl ? dependencies_.makeCodexControl() : nullptr;
    relay_ = VelmoraRemoteRelay::create(platform_, std::move(settings), std::move(control));
    relay_->start();
}

// From the relay's queue.
void VelmoraRemoteCoordinator::relayReported(const BarRemoteStatus& status, int relayGeneration) {
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    platform_.dispatch.main().async([weak, status, relayGeneration] {
        auto self = weak.lock();
        if (!self || relayGeneration != self->relayGeneration_) return;
        self->update(status);
    });
}

void VelmoraRemoteCoordinator::runtimeExited(const std::string& message, int generation) {
    if (generation != runtimeGeneration_) return;
    if (readinessWorkItem_) readinessWorkItem_->cancel();
    readinessWorkItem_.reset();
    stopRelay();
    lease_.release();
    if (intentionallyStopped_) return;
    update(BarRemoteStatus::offline(message));
    scheduleRetry();
}

void VelmoraRemoteCoordinator::abandonStart(const std::string& message) {
    // The stopped runtime's exit is not a failure of its own: this one is.
    ++runtimeGeneration_;
    if (readinessWorkItem_) readinessWorkItem_->cancel();
    readinessWorkItem_.reset();
    stopRelay();
    runtime_->stop();
    lease_.release();
    update(BarRemoteStatus::offline(message));
    scheduleRetry();
}

void VelmoraRemoteCoordinator::scheduleRetry() {
    if (retryWorkItem_) retryWorkItem_->cancel();
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    retryWorkItem_ = platform_.dispatch.main().asyncAfter(dependencies_.retryDelay, [weak] {
        if (auto self = weak.lock()) self->startIfReady();
    });
}

void VelmoraRemoteCoordinator::stopRelay() {
    ++relayGeneration_;
    if (!relay_) return;
    auto relay = std::move(relay_);
    relay_.reset();
    relay->stop();
    // The relay's destructor joins its queues and the dispatcher's: never on
    // the main thread. Voice tasks are not the relay's and go on.
    platform_.dispatch.release(std::move(relay));
}

void VelmoraRemoteCoordinator::watchNetworkEvents() {
    if (networkSubscription_) return;
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    Queue& main = platform_.dispatch.main();
    networkSubscription_ = platform_.networkEvents.subscribe([weak, &main](NetworkEvent event) {
        main.async([weak, event] {
            if (auto self = weak.lock()) self->networkEventDidArrive(event);
        });
    });
}

void VelmoraRemoteCoordinator::stopWatchingNetworkEvents() {
    if (!networkSubscription_) return;
    platform_.networkEvents.unsubscribe(*networkSubscription_);
    networkSubscription_.reset();
}

void VelmoraRemoteCoordinator::networkEventDidArrive(NetworkEvent event) {
    if (!relay_ || intentionallyStopped_) return;
    switch (event) {
    case NetworkEvent::networkMayBeBack:
        relay_->networkMayBeBack();
        break;
    case NetworkEvent::willSleep:
        relay_->willSleep();
        break;
    case NetworkEvent::didWake:
        relay_->didWake();
        break;
    }
}

void VelmoraRemoteCoordinator::stop(bool waitForRuntime) {
    intentionallyStopped_ = true;
    stopWatching();
    stopWatchingNetworkEvents();
    ++stops_;
    ++startLookUp_;
    ++signInLookUp_;
    // The stopped runtime's exit must not count as a failure of a later start.
    ++runtimeGeneration_;
    if (retryWorkItem_) retryWorkItem_->cancel();
    retryWorkItem_.reset();
    if (readinessWorkItem_) readinessWorkItem_->cancel();
    readinessWorkItem_.reset();
    stopRelay();
    if (waitForRuntime) {
        runtime_->stopAndWait();
    } else {
        runtime_->stop();
    }
    lease_.release();
}

void VelmoraRemoteCoordinator::waitForRuntime() { runtime_->stopAndWait(); }

void VelmoraRemoteCoordinator::refreshAccountStatus(const std::string& accessToken) {
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    VelmoraRemotePairingAPI::accountStatus(platform_, accessToken, [weak](const VelmoraRemotePairingAPI::AccountStatusResult& result) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* account = std::get_if<BarRemoteAccountStatus>(&result)) {
            self->accountStatus_ = *account;
            if (self->onStatus) self->onStatus(self->status_);
        }
    });
}

void VelmoraRemoteCoordinator::accountDidSignIn() {
    int lookUp = ++signInLookUp_;
    auto resolve = dependencies_.resolveAccessToken;
    offMain<std::optional<std::string>>(
        [resolve] { return resolve ? resolve() : std::nullopt; },
        [lookUp](VelmoraRemoteCoordinator& self, std::optional<std::string> accessToken) {
            if (lookUp != self.signInLookUp_ || !accessToken) return;
            std::weak_ptr<VelmoraRemoteCoordinator> weak = self.weak_from_this();
            VelmoraRemotePairingAPI::accountStatus(
                self.platform_, *accessToken, [weak, lookUp](const VelmoraRemotePairingAPI::AccountStatusResult& result) {
                    auto self = weak.lock();
                    if (!self || lookUp != self->signInLookUp_) return;
                    if (const auto* account = std::get_if<BarRemoteAccountStatus>(&result)) {
                        self->accountStatusDidArrive(*account);
                    }
                });
        });
}

void VelmoraRemoteCoordinator::accountStatusDidArrive(const BarRemoteAccountStatus& account) {
    if (!account.signedIn) return;
    bool sameAccount = accountStatus_.signedIn && accountStatus_.username == account.username;
    accountStatus_ = account;
    if (!sameAccount) {
        stop();
        // Hosting for the earlier account may still show as online, which
        // would keep the restart from happening.
        update(BarRemoteStatus::checking());
    }
    startIfReady();
}

struct VelmoraRemoteCoordinator::SignOutFindings {
    std::optional<std::string> accessToken;
    std::optional<VelmoraRemoteIdentity> identity;
    std::optional<Error> identityFailure;
};

void VelmoraRemoteCoordinator::signOut(std::function<void(const std::optional<Error>&)> completion) {
    int stops = stops_;
    auto resolve = dependencies_.resolveAccessToken;
    auto store = identityStore_;
    offMain<SignOutFindings>(
        [resolve, store] {
            SignOutFindings found;
            found.accessToken = resolve ? resolve() : std::nullopt;
            if (!found.accessToken) return found;
            try {
                found.identity = store->readOrCreate();
            } catch (const Error& error) {
                found.identityFailure = error;
            }
            return found;
        },
        [stops, completion = std::move(completion)](VelmoraRemoteCoordinator& self, SignOutFindings found) {
            self.signOutWith(found, stops, completion);
        });
}

void VelmoraRemoteCoordinator::signOutWith(const SignOutFindings& found, int stops,
                                           std::function<void(const std::optional<Error>&)> completion) {
    if (stops != stops_) {
        // Hosting was stopped meanwhile (the application quits, or another
        // account signed in): signing out now would undo that.
        completion(Error("VelmoraBarRemoteAccount", 1, "Velmora Zovovud could not sign out."));
        return;
    }
    if (!found.accessToken) {
        completion(Error("VelmoraBarRemoteAccount", 401, "Velmora Zovovud does not have a Velmora access pass."));
        return;
    }
    if (!found.identity) {
        intentionallyStopped_ = false;
        startIfReady();
        completion(found.identityFailure.value_or(Error("VelmoraBarRemote", 1, "The device identity could not be read.")));
        return;
    }
    stop();
    update(BarRemoteStatus::checking());
    int stopsAfter = stops_;
    std::weak_ptr<VelmoraRemoteCoordinator> weak = weak_from_this();
    VelmoraRemotePairingAPI::signOut(platform_, *found.accessToken, found.identity->deviceId,
                                     [weak, completion, stopsAfter](const std::optional<Error>& error) {
                                         auto self = weak.lock();
                                         if (!self) return;
                                         if (!error) self->accountStatus_ = BarRemoteAccountStatus{};
                                         // A stop since then (the application quits) stays a stop.
                                         if (stopsAfter == self->stops_) {
                                             self->intentionallyStopped_ = false;
                                             self->startIfReady();
                                         }
                                         completion(error);
                                     });
}

}  // namespace velmora
