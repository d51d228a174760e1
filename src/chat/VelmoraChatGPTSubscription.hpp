#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/ChatRunStore.hpp"
#include "chat/SubscriptionCodexClient.hpp"
#include "platform/Platform.hpp"

namespace velmora {

// Text chat answered by the user's own ChatGPT subscription through a private
// Codex app-server that may use no tools. Runs live in memory under
// caller-chosen identifiers; `start` answers at once and a worker on the
// global queue produces the reply, which the caller polls with `read`.
//
// The run store's lock is never held while waiting on Codex, and never
// together with a client's condition lock.
class VelmoraChatGPTSubscription : public std::enable_shared_from_this<VelmoraChatGPTSubscription> {
public:
    using ExecutableLookup = std::function<std::optional<std::string>()>;

    // With no lookup, Codex is found at its fixed locations.
    static std::shared_ptr<VelmoraChatGPTSubscription> create(Platform& platform, ExecutableLookup executable = {});

    // "status", "start", "read" or "cancel"; throws Error with the member's message.
    nlohmann::json perform(const std::string& method, const nlohmann::json& params);
    // Cancels every run and tells every Codex process to end; later requests
    // fail. Returns at once: the processes are reaped and their folders
    // removed in the background.
    void stop();
    // No worker is scheduled or running. Workers use the platform, so whoever
    // takes the platform away waits for this after `stop`.
    bool idle();

    // The fixed settings that keep chat text-only, in ascending key order.
    static const nlohmann::json& chatConfiguration();
    // "-c" followed by key=JSON value for each setting, by key.
    static std::vector<std::string> chatConfigurationArguments();
    static const char* const kBaseInstructions;
    static const char* const kDeveloperInstructions;

private:
    VelmoraChatGPTSubscription(Platform& platform, ExecutableLookup executable);

    nlohmann::json status();
    nlohmann::json performRun(const std::string& method, const nlohmann::json& params);
    void work(const std::string& runId);
    void runWorker(const std::string& runId);

    std::shared_ptr<SubscriptionCodexClient> makeClient(const std::string& executable);
    static void startClient(SubscriptionCodexClient& client);
    nlohmann::json call(SubscriptionCodexClient& client, const std::string& method, const nlohmann::json& params);
    nlohmann::json modelList(SubscriptionCodexClient& client);

    Platform& platform_;
    ExecutableLookup executable_;

    ChatRunStore runs_;
};

}  // namespace velmora
