#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/TavikWorkerClient.hpp"
#include "platform/CodeSignature.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Text chat answered by the model inside the local Tavik application, through
// one worker process shared by every run and status query. One run at a time
// may be "running"; its reply streams into the run as the worker sends it.
//
// `connectionLock_` guards the worker and is taken before `lock_`, which
// guards the runs; neither is held while a request waits on the worker.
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
    struct Run {
        std::string prompt;
        std::chrono::system_clock::time_point created;
        std::string state = "running";
        std::string text;
        std::string error;
        std::string model;
    };

    VelmoraTavikLocal(Platform& platform, ExecutableLookup executable);

    nlohmann::json status();
    nlohmann::json performRun(const std::string& method, const nlohmann::json& params);
    std::shared_ptr<TavikWorkerClient> connection();
    void stopWorker();
    void work(const std::string& runId);
    void runJob(const std::string& runId);
    void finishWithFailure(const std::string& runId, const std::string& message);
    static nlohmann::json snapshot(const Run& run);

    Platform& platform_;
    ExecutableLookup executable_;

    std::mutex connectionLock_;
    std::shared_ptr<TavikWorkerClient> client_;  // guarded by connectionLock_

    std::mutex lock_;
    std::map<std::string, Run> runs_;
    bool closed_ = false;
    std::size_t workers_ = 0;
};

}  // namespace velmora
