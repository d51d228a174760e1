#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/ChatRunStore.hpp"
#include "chat/TavikWorkerClient.hpp"
#include "platform/CodeSignature.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Text chat answered by the model inside the local Tavik application, through
// one worker process shared by every run and status query. One run at a time
// may be "running"; its reply streams into the run as the worker sends it.
//
// `connectionLock_` guards the worker and is taken before the run store's
// lock; neither is held while a request waits on the worker.
class VelmoraTavikLocal : public std::enable_shared_from_this<VelmoraTavikLocal> {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;

    // With no lookup, Tavik is found at its fixed locations, signed with the
    // maker's built-in key.
    static std::shared_ptr<VelmoraTavikLocal> create(Platform& platform, ExecutableLookup executable = {});
    // The installation lookup with the given signature check.
    static ExecutableLookup installedExecutable(Platform& platform, std::shared_ptr<CodeSignature> signature);

    // "status", "start", "read" or "cancel"; throws Error with the member's message.
    nlohmann::json perform(const std::string& method, const nlohmann::json& params);
    // Cancels the running run, forgets every run and tells the worker to end;
    // later requests fail. Returns at once.
    void stop();
    // No worker job is scheduled or running.
    bool idle();

private:
    VelmoraTavikLocal(Platform& platform, ExecutableLookup executable);

    nlohmann::json status();
    nlohmann::json performRun(const std::string& method, const nlohmann::json& params);
    std::shared_ptr<TavikWorkerClient> connection();
    void stopWorker();
    void work(const std::string& runId);
    void runJob(const std::string& runId);

    Platform& platform_;
    ExecutableLookup executable_;

    std::mutex connectionLock_;
    std::shared_ptr<TavikWorkerClient> client_;  // guarded by connectionLock_

    ChatRunStore runs_;
};

}  // namespace velmora
