#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/ChatEngine.hpp"
#include "chat/SubscriptionCodexClient.hpp"

namespace velmora {

// Text chat answered by the user's own ChatGPT subscription through a private
// Codex app-server that may use no tools. Runs live in memory under
// caller-chosen identifiers; `start` answers at once and a worker on the
// global queue produces the reply, which the caller polls with `read`.
// `stop` tells every Codex process to end.
//
// The run store's lock is never held while waiting on Codex, and never
// together with a client's condition lock.
class VelmoraChatGPTSubscription : public ChatEngine {
public:
    // With no lookup, Codex is found at its fixed locations. `networkWait`: how
    // long a turn may retry a lost connection before it fails.
    static std::shared_ptr<VelmoraChatGPTSubscription> create(
        Platform& platform, ExecutableLookup executable = {},
        std::chrono::duration<double> networkWait = std::chrono::seconds(90));

    // The fixed settings that keep chat text-only, in ascending key order.
    static const nlohmann::json& chatConfiguration();
    // "-c" followed by key=JSON value for each setting, by key.
    static std::vector<std::string> chatConfigurationArguments();
    static const char* const kBaseInstructions;
    static const char* const kDeveloperInstructions;

private:
    VelmoraChatGPTSubscription(Platform& platform, ExecutableLookup executable,
                               std::chrono::duration<double> networkWait);

    nlohmann::json status() override;
    void runWorker(const std::string& runId) override;

    std::shared_ptr<SubscriptionCodexClient> makeClient(const std::string& executable);
    static void startClient(SubscriptionCodexClient& client);
    nlohmann::json call(SubscriptionCodexClient& client, const std::string& method, const nlohmann::json& params);
    nlohmann::json modelList(SubscriptionCodexClient& client);
    // "account"."account" of "account/read"; a failure is explained by a custom
    // provider or address where the configuration shows one.
    nlohmann::json readAccount(SubscriptionCodexClient& client);
    // Throws the custom-provider message when the configuration redefines the
    // OpenAI provider or sets "openai_base_url" or "chatgpt_base_url".
    static void refuseCustomProvider(const nlohmann::json& config);

    std::chrono::duration<double> networkWait_;
};

}  // namespace velmora
