#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/ChatEngine.hpp"
#include "chat/TavikWorkerClient.hpp"
#include "platform/CodeSignature.hpp"

namespace velmora {

// Text chat answered by the model inside the local Tavik application, through
// one worker process shared by every run and status query. One run at a time
// may be "running"; its reply streams into the run as the worker sends it.
// Cancelling the running run, or `stop`, tells the worker to end.
//
// `connectionLock_` guards the worker and is taken before the run store's
// lock; neither is held while a request waits on the worker.
class VelmoraTavikLocal : public ChatEngine {
public:
    // With no lookup, Tavik is found at its fixed locations, signed with the
    // maker's built-in key.
    static std::shared_ptr<VelmoraTavikLocal> create(Platform& platform, ExecutableLookup executable = {});
    // The installation lookup with the given signature check.
    static ExecutableLookup installedExecutable(Platform& platform, std::shared_ptr<CodeSignature> signature);

    // Also tells the worker to end. Returns at once.
    void stop() override;

private:
    VelmoraTavikLocal(Platform& platform, ExecutableLookup executable);

    nlohmann::json status() override;
    // The worker is shared: cancelling the running run ends it for everyone.
    void cancelledRunning() override;
    void runWorker(const std::string& runId) override;
    std::shared_ptr<TavikWorkerClient> connection();
    void stopWorker();

    std::mutex connectionLock_;
    std::shared_ptr<TavikWorkerClient> client_;  // guarded by connectionLock_
};

}  // namespace velmora
